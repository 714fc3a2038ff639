/*
 * Forwards each player call to an inner player chosen at open time, and keeps the embedded m_audio
 * pointed at that same player for volume and the playing list. m_audio only borrows the inner
 * player, so it is detached before an open, a close or destruction and attached again after a
 * successful open and at each Play. Without an inner player most calls fail with 1 or return an
 * empty value.
 */
#include "common/media/audio/mgl_media_player.h"

#include "common/media/audio/mgl_directshow_media_player.h"
#include "common/media/graph/mgl_ds_render_media_player.h"
#include "common/media/movie/mgl_kve_media_player.h"

namespace MirelGL {

VSLRuntimeClass MGLMediaPlayer::m_RuntimeClass = {
    "MGLMediaPlayer", &MGLMediaPlayerInterface::m_RuntimeClass, nullptr};

const VSLRuntimeClass* MGLMediaPlayer::GetRuntimeClass() const {
    return &m_RuntimeClass;
}

const char* MGLMediaPlayer::GetClassName() const {
    return m_RuntimeClass.m_pszClassName;
}

// The classes named here must stay the same as those in DynamicCast, or a class test could succeed
// where the cast takes another path.
bool MGLMediaPlayer::IsKindOf(const VSLRuntimeClass* pClass) const {
    if (pClass == &m_RuntimeClass || pClass == &MGLMediaPlayerInterface::m_RuntimeClass ||
        pClass == &MGLAudioPlayerInterface::m_RuntimeClass ||
        pClass == &SSystem::SObject::m_RuntimeClass || pClass == &VSLObject::m_RuntimeClass) {
        return true;
    }
    return m_audio.IsKindOf(pClass);
}

// The casts to the base classes matter because the result is a void pointer, and a base part need
// not start at the object's own address. A class found through m_audio gives a pointer to another
// object than this one, so it must not be kept across an Open that may replace the inner player.
void* MGLMediaPlayer::DynamicCast(const VSLRuntimeClass* pClass) {
    if (pClass == &m_RuntimeClass) {
        return this;
    }
    if (pClass == &MGLMediaPlayerInterface::m_RuntimeClass) {
        return static_cast<MGLMediaPlayerInterface*>(this);
    }
    if (pClass == &MGLAudioPlayerInterface::m_RuntimeClass) {
        return static_cast<MGLAudioPlayerInterface*>(this);
    }
    if (pClass == &SSystem::SObject::m_RuntimeClass) {
        return static_cast<SSystem::SObject*>(this);
    }
    if (pClass == &VSLObject::m_RuntimeClass) {
        return static_cast<VSLObject*>(this);
    }
    return m_audio.DynamicCast(pClass);
}

MGLMediaPlayer::MGLMediaPlayer() = default;

MGLMediaPlayer::~MGLMediaPlayer() {
    // The embedded front end lets go first: it must never reach a deleted
    // player through the playing list.
    m_audio.SetInner(nullptr, false);
    if (m_bOwned != 0) {
        delete m_pInner;
    }
    m_pInner = nullptr;
}

// A player left from an earlier open is used again, whichever kind it is; only without one is a
// new movie player made. When the first try fails, an owned player is replaced by the render
// player, while one that is not owned is kept and its error returned.
intptr_t MGLMediaPlayer::Open(const char16_t* pwszPath, uint64_t nFlags,
                              SSystem::SFileOpener* pOpener) {
    if (m_pInner == nullptr) {
        m_pInner = new MGLKVEMediaPlayer();
        m_bOwned = 1;
    }
    m_audio.SetInner(nullptr, false);
    const intptr_t r = m_pInner->Open(pwszPath, nFlags, pOpener);
    if (r != 0) {
        if (m_bOwned == 0) {
            return r;
        }
        delete m_pInner;
        m_pInner = new MGLDSRenderMediaPlayer();
        // If the second try fails too, the result is the first player's error, and the object is
        // back in its state without a player, so a later Open starts afresh.
        if (m_pInner->Open(pwszPath, nFlags, pOpener) != 0) {
            delete m_pInner;
            m_pInner = nullptr;
            m_bOwned = 0;
            return r;
        }
    }
    m_audio.SetInner(m_pInner, false);
    return 0;
}

intptr_t MGLMediaPlayer::Open(SSystem::SFileInterface* pFile, bool bDelete, uint64_t nFlags) {
    if (m_pInner == nullptr) {
        m_pInner = new MGLKVEMediaPlayer();
        m_bOwned = 1;
    }
    m_audio.SetInner(nullptr, false);
    // The first player may read part of the stream before it gives up. Its starting position is
    // kept so that the second one begins at the same place, which need not be 0 when the movie
    // lies inside a larger stream.
    const uint64_t nPosition = pFile != nullptr ? pFile->GetPosition() : 0;
    const intptr_t r = m_pInner->Open(pFile, bDelete, nFlags);
    if (r != 0) {
        if (m_bOwned == 0) {
            return r;
        }
        delete m_pInner;
        auto* pMedia = new MGLDirectShowMediaPlayer();
        m_pInner = pMedia;
        if (pFile != nullptr) {
            pFile->Seek(int64_t(nPosition), SSystem::SFILE_SEEK_BEGIN);
        }
        if (m_pInner->Open(pFile, bDelete, nFlags) != 0) {
            delete m_pInner;
            m_pInner = nullptr;
            m_bOwned = 0;
            return r;
        }
    }
    m_audio.SetInner(m_pInner, false);
    return 0;
}

// The clone gets its own inner player, which it owns. If there is none, or the copy is not a media
// player, the clone comes back empty and needs an Open before it can play.
MGLAudioPlayerInterface* MGLMediaPlayer::ClonePlayer() {
    auto* pClone = new MGLMediaPlayer();
    if (m_pInner != nullptr) {
        MGLAudioPlayerInterface* pInner = m_pInner->ClonePlayer();
        auto* pMedia = vslDynamicCast<MGLMediaPlayerInterface>(pInner);
        if (pMedia != nullptr) {
            pClone->m_pInner = pMedia;
            pClone->m_bOwned = 1;
            pClone->m_audio.SetInner(pMedia, false);
        } else {
            delete pInner;
        }
    }
    return pClone;
}

// The inner player object is kept after closing, so the next Open tries it first.
intptr_t MGLMediaPlayer::Close() {
    m_audio.SetInner(nullptr, false);
    return m_pInner != nullptr ? m_pInner->Close() : 1;
}

intptr_t MGLMediaPlayer::Play(uint64_t nFlags) {
    if (m_pInner == nullptr) {
        return 1;
    }
    // Attached again here because Close detaches it.
    m_audio.SetInner(m_pInner, false);
    const uint32_t line = m_nVolumeLine < MGLAudioPlayer::lineCount ? 1u << m_nVolumeLine : 0;
    m_audio.SetLineMask(line | 3);
    // The volume is applied before playback starts, so the first sound is already at the right
    // level.
    m_audio.ApplyVolume();
    m_audio.AttachPlaying();
    return m_pInner->Play(nFlags);
}

intptr_t MGLMediaPlayer::Stop() {
    if (m_pInner == nullptr) {
        return 1;
    }
    m_audio.DetachPlaying();
    return m_pInner->Stop();
}

intptr_t MGLMediaPlayer::SetLoop(bool bLoop, int64_t nStart, int64_t nEnd) {
    return m_pInner != nullptr ? m_pInner->SetLoop(bLoop, nStart, nEnd) : 1;
}

intptr_t MGLMediaPlayer::Pause() {
    return m_pInner != nullptr ? m_pInner->Pause() : 1;
}

intptr_t MGLMediaPlayer::Restart() {
    return m_pInner != nullptr ? m_pInner->Restart() : 1;
}

// Goes to m_audio, not to the inner player, because the movie's own volume is kept there apart
// from the line volumes.
intptr_t MGLMediaPlayer::GetVolume(float* pVolumes, uint32_t nCount) {
    return m_pInner != nullptr ? m_audio.GetVolume(pVolumes, nCount) : 1;
}

intptr_t MGLMediaPlayer::SetVolume(const float* pVolumes, uint32_t nCount) {
    return m_pInner != nullptr ? m_audio.SetVolume(pVolumes, nCount) : 1;
}

bool MGLMediaPlayer::IsPlaying() {
    return m_pInner != nullptr && m_pInner->IsPlaying();
}

bool MGLMediaPlayer::IsPaused() {
    return m_pInner != nullptr && m_pInner->IsPaused();
}

uint32_t MGLMediaPlayer::GetSampleFrequency() {
    return m_pInner != nullptr ? m_pInner->GetSampleFrequency() : 0;
}

int64_t MGLMediaPlayer::GetTotalLength() {
    return m_pInner != nullptr ? m_pInner->GetTotalLength() : 0;
}

int64_t MGLMediaPlayer::GetPosition() {
    return m_pInner != nullptr ? m_pInner->GetPosition() : 0;
}

void MGLMediaPlayer::SeekPosition(int64_t nPosition) {
    if (m_pInner != nullptr) {
        m_pInner->SeekPosition(nPosition);
    }
}

intptr_t MGLMediaPlayer::GetVideoSize(MGLVideoSize& size) {
    return m_pInner != nullptr ? m_pInner->GetVideoSize(size) : 1;
}

intptr_t MGLMediaPlayer::SetVideoView(MGLAbstractWindow* pWindow, const MGLVideoRect& rect,
                                      int64_t nParam) {
    // Returns 0 without a player, unlike the calls around it. The view is not remembered here, so
    // it has to be set after a successful Open, and again when an Open has replaced the player.
    return m_pInner != nullptr ? m_pInner->SetVideoView(pWindow, rect, nParam) : 0;
}

intptr_t MGLMediaPlayer::DrawVideo(MGLPaintContextInterface* pContext, const MGLVideoRect& rect,
                                   int32_t nParam1, int32_t nParam2) {
    return m_pInner != nullptr ? m_pInner->DrawVideo(pContext, rect, nParam1, nParam2) : 1;
}

MGLMediaPlayerFrameNotification* MGLMediaPlayer::SetNotificationListener(
    MGLMediaPlayerFrameNotification* pListener) {
    // The listener is held by the inner player alone: without one it is dropped, and a replacement
    // player starts without it.
    return m_pInner != nullptr ? m_pInner->SetNotificationListener(pListener) : nullptr;
}

}  // namespace MirelGL
