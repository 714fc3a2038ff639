// The movie sprite: a sprite that shows a video. It owns a media player,
// tells it where on the window the video goes, draws the player's current
// picture in its own paint (or lets the player draw straight into the
// window), follows the player's frame and end notifications, and saves and
// restores the movie file, position, volumes, loop range and play state with
// the sprite tree.
//
// The notifications come from the player's own thread. Before a player is
// deleted the sprite stops taking them and waits for those in flight, so
// none runs on a closed movie or a destroyed sprite.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/sprite/mglx_sprite.h"
#include "common/media/audio/mgl_media_player_interface.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLWindowSprite;

class QGX_EXPORT MGLSpriteMovie : public MGLSprite, public MGLMediaPlayerFrameNotification {
    VSL_DECLARE_DYNAMIC(MGLSpriteMovie)
public:
    // PlayMovie flags.
    enum : uint64_t { playDrawDirect = 1 };
    // SetVideoView flags: the player draws into the window, or keeps the
    // picture for DrawVideo.
    enum : int64_t { viewDirect = 0, viewThroughPaint = 2 };
    // Saved play-state flags.
    enum : uint32_t { savedPlaying = 1, savedPaused = 2, savedLoop = 0x10 };
    static constexpr uint32_t kSavedVolumes = 8;

    // Makes the players of movie sprites (null: the media player front end).
    // Tests install a scripted one. Returns the previous maker.
    using PlayerMaker = MGLMediaPlayerInterface* (*)();
    static PlayerMaker SetPlayerMaker(PlayerMaker pfnMaker);

    MGLSpriteMovie() = default;
    MGLSpriteMovie(const MGLSpriteMovie& other);
    MGLSpriteMovie& operator=(const MGLSpriteMovie&) = delete;
    ~MGLSpriteMovie() override;

    // ------------------------------------------------ sprite
    MGLObject* Duplicate() override;
    // After the sprite's own record: the path, the play-state flags, the
    // line mask, the position, eight channel volumes and the loop range.
    int Save(SSystem::SFileInterface* pFile) override;
    // Reads the same; opens the stored movie through the environment's file
    // namespace. 0 even when the movie cannot be opened; 1 for a record that
    // ends early.
    int Load(SSystem::SFileInterface* pFile) override;
    // Resumes the movie a loaded tree was playing (and pauses it again).
    int Reset() override;
    void Paint(MGLPaintContextInterface* pContext, const Perspective* pPerspective,
               int32_t iView) override;
    bool GetBounds(MGLBoundRect* pRect) override;

    // ------------------------------------------------ player notifications
    // (player's thread)
    void OnFrameReady(MGLMediaPlayerInterface* pPlayer) override;
    void OnPlaybackEnd(MGLMediaPlayerInterface* pPlayer) override;

    // ------------------------------------------------ movie
    // A new player on the path (through the environment's file namespace);
    // the player's error, or 0.
    intptr_t OpenMovie(const SSystem::SString& strPath);
    void CloseMovie();
    intptr_t PlayMovie(uint64_t nFlags);
    intptr_t StopMovie();
    intptr_t PauseMovie();
    intptr_t RestartMovie();
    intptr_t SetMovieLoop(bool bLoop, int64_t nStart, int64_t nEnd);
    void SeekMovie(int64_t nPosition);
    intptr_t GetMovieVolume(float* pVolumes, uint32_t nCount);
    intptr_t SetMovieVolume(const float* pVolumes, uint32_t nCount);
    bool IsMoviePlaying();
    bool IsMoviePaused();
    uint32_t GetMovieFrequency();
    int64_t GetMovieLength();
    int64_t GetMoviePosition();
    MGLVideoSize GetMovieSize() const { return m_sizeVideo; }
    bool HasEndedOfDuration() const { return m_fEndOfDuration.load(); }
    void ResetEndOfDuration() { m_fEndOfDuration = false; }

    // The video's rectangle mapped up through the movie and every ancestor
    // to the root: window coordinates.
    void ComputeViewRect(MGLVideoRect* pRect);
    // Tells the player the view rectangle, the window sprite above (or
    // none) and the view flags.
    void UpdateVideoView();

    MGLMediaPlayerInterface* GetPlayer() const { return m_pPlayer; }
    const SSystem::SString& GetPath() const { return m_strPath; }
    MGLWindowSprite* GetWindowSprite() const { return m_pWindowSprite; }
    const MGLVideoRect& GetViewRect() const { return m_rectView; }
    bool IsDrawDirect() const { return m_fDrawDirect; }
    bool IsLoop() const { return m_fLoop; }
    int64_t GetLoopStart() const { return m_nLoopStart; }
    int64_t GetLoopEnd() const { return m_nLoopEnd; }
    bool IsSavedPlaying() const { return m_fSavedPlaying; }
    bool IsSavedPaused() const { return m_fSavedPaused; }

private:
    // Takes a new player (owned): listener, video size, no end yet.
    void AttachPlayer(MGLMediaPlayerInterface* pPlayer, const SSystem::SString& strPath);
    // Stops taking notifications, waits for those in flight and deletes the
    // player; then takes notifications again.
    void DeletePlayer(MGLMediaPlayerInterface* pPlayer);
    intptr_t OpenMovieFile(const SSystem::SString& strPath);

    MGLMediaPlayerInterface* m_pPlayer = nullptr;
    SSystem::SString m_strPath;
    std::atomic<bool> m_fEndOfDuration{false};
    bool m_fSavedPlaying = false;
    bool m_fSavedPaused = false;
    bool m_fDrawDirect = false;
    bool m_fLoop = false;
    int64_t m_nLoopStart = 0;
    int64_t m_nLoopEnd = 0;
    MGLVideoSize m_sizeVideo = {0, 0};
    MGLWindowSprite* m_pWindowSprite = nullptr;
    MGLVideoRect m_rectView = {0, 0, 0, 0};
    // Notifications running now, and whether new ones are turned away.
    std::atomic<int32_t> m_nNotifying{0};
    std::atomic<bool> m_fDetaching{false};
};

}  // namespace MirelGL
