// Media players: the audio player interface with video (its size, a window
// view to show it in, drawing the current frame into a paint context, and a
// listener told about frames), and the record of a media file's tags and
// loop points.
#pragma once

#include <cstdint>

#include "common/media/audio/mgl_audio_player_interface.h"
#include "common/system/s_string.h"

namespace MirelGL {

class MGLAbstractWindow;
class MGLPaintContextInterface;
class MGLMediaPlayerInterface;

struct MGLVideoSize {
    int32_t w;
    int32_t h;
};

struct MGLVideoRect {
    int32_t x;
    int32_t y;
    int32_t w;
    int32_t h;
};

// Told about the frames of a media player; no base class.
class QGX_EXPORT MGLMediaPlayerFrameNotification {
public:
    virtual ~MGLMediaPlayerFrameNotification();
    // A new video frame is ready.
    virtual void OnFrameReady(MGLMediaPlayerInterface* pPlayer) = 0;
    // Playback reached its end.
    virtual void OnPlaybackEnd(MGLMediaPlayerInterface* pPlayer) = 0;
};

class QGX_EXPORT MGLMediaPlayerInterface : public MGLAudioPlayerInterface {
    VSL_DECLARE_DYNAMIC(MGLMediaPlayerInterface)
public:
    MGLMediaPlayerInterface() = default;
    ~MGLMediaPlayerInterface() override;

    virtual intptr_t GetVideoSize(MGLVideoSize& size) = 0;
    virtual intptr_t SetVideoView(MGLAbstractWindow* pWindow, const MGLVideoRect& rect,
                                  int64_t nParam) = 0;
    virtual intptr_t DrawVideo(MGLPaintContextInterface* pContext, const MGLVideoRect& rect,
                               int32_t nParam1, int32_t nParam2) = 0;
    // Sets the listener (or none); returns the previous one.
    virtual MGLMediaPlayerFrameNotification* SetNotificationListener(
        MGLMediaPlayerFrameNotification* pListener) = 0;
};

// A media file's tags and loop points; a field is valid only when its flag
// is set.
class QGX_EXPORT MGLMediaOptionalInfo : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLMediaOptionalInfo)
public:
    enum Flag : uint64_t {
        flagLoopStart = 1,
        flagLoopEnd = 2,
        flagTitle = 4,
        flagVocalPlayer = 8,
        flagComposer = 16,
        flagArranger = 32,
    };

    MGLMediaOptionalInfo() = default;
    ~MGLMediaOptionalInfo() override;

    uint64_t m_nFlags = 0;
    int64_t m_nLoopStart = 0;
    int64_t m_nLoopEnd = 0;
    SSystem::SString m_strTitle;
    SSystem::SString m_strPlayer;
    SSystem::SString m_strComposer;
    SSystem::SString m_strArranger;
};

}  // namespace MirelGL
