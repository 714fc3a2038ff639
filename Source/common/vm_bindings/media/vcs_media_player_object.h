// Media players as VM objects: an audio player wrapper (every audio player
// native works on it) whose inner player is a media player, with the video
// natives and a VM listener told, on the player's own thread, when a frame
// is ready (virtual function 0) and when playback ends (1).
//
// The window of SetVideoView is kept (KeptObject) while it is the player's
// view: when VM code releases it, the player lets go of it (the playback
// thread finishes the frame it shows in it first) before the window goes.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/media/audio/mgl_media_player.h"
#include "common/media/audio/mgl_media_player_interface.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm_bindings/media/vcs_audio_player_object.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class QGX_EXPORT MediaPlayerObject : public AudioPlayerObject,
                                     public MirelGL::MGLMediaPlayerFrameNotification {
    VSL_DECLARE_DYNAMIC(MediaPlayerObject)
public:
    MediaPlayerObject(VirtualMachine* pVM, MirelGL::MGLMediaPlayerInterface* pInner,
                      const char16_t* pwszVMClassName = u"MirelGL::MediaPlayer");
    // Takes the notification out of the player, then stops and deletes the
    // player, and only then lets its own fields go.
    ~MediaPlayerObject() override;

    intptr_t Open(const char16_t* pwszPath, uint64_t nFlags, VirtualMachine* pVM) override;
    intptr_t Create(SSystem::SFileInterface* pStream, uint64_t nFlags, Object* pKeep) override;
    AudioPlayerObject* Clone(VirtualMachine* pVM) override;

    // The view: the window of a reference slot (none when the slot names no
    // window), kept while it is the view, and the inner media player's
    // SetVideoView. Under the wrapper's lock.
    intptr_t SetVideoView(Context* c, uint64_t nWindowSlot, const MirelGL::MGLVideoRect& rect,
                          int64_t nParam);
    // The VM object of the view (null: none). Under the wrapper's lock.
    Object* GetViewObject() const { return m_pViewObject; }

    uint64_t GetListener() const { return m_nListener.load(); }
    // Stores the listener pointer; an engine media player gets this wrapper
    // as its notification (none for 0). The previous pointer.
    uint64_t SetVMListener(uint64_t nListener);

    // MGLMediaPlayerFrameNotification: the VM listener's functions 0 and 1.
    void OnFrameReady(MirelGL::MGLMediaPlayerInterface* pPlayer) override;
    void OnPlaybackEnd(MirelGL::MGLMediaPlayerInterface* pPlayer) override;

    // The attached interface (8 bytes), then the listener pointer (8 bytes).
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;

protected:
    void DropKeepersLocked() override;

private:
    static void OnViewReleased(KeptObject* pKeeper, Object* pKept, void* pUser);
    void Notify(uint32_t nFunction);
    // Gives the inner player the notification when it is an engine media
    // player and a listener is set.
    void InstallNotification();

    StandardVM* m_pVM;
    std::atomic<uint64_t> m_nListener{0};
    // The view's VM object, rectangle and parameter, and its keepers: the
    // view, and the window of a SetVideoView in progress.
    Object* m_pViewObject = nullptr;
    MirelGL::MGLVideoRect m_rectView{0, 0, 0, 0};
    int64_t m_nViewParam = 0;
    KeptObject* m_pViewKeep;
    KeptObject* m_pIncomingViewKeep;
};

}  // namespace VCSMirel2

#define VCS_MEDIA_PLAYER_NATIVE(Name)                                                            \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_MediaPlayer_##Name(VCSMirel2::Context* c, \
                                                                          uint64_t* a)
VCS_MEDIA_PLAYER_NATIVE(GetVideoSize);
VCS_MEDIA_PLAYER_NATIVE(SetVideoView);
VCS_MEDIA_PLAYER_NATIVE(DrawVideo);
VCS_MEDIA_PLAYER_NATIVE(SetNotificationListener);
#undef VCS_MEDIA_PLAYER_NATIVE

QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_MediaPlayer(VCSMirel2::Context* c,
                                                                   uint32_t nClassIndex);
