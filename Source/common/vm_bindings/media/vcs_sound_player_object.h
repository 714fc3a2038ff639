// Sound players and sound recorders as VM objects. A sound player wrapper
// holds an engine sound player and is its streaming listener: each refill
// request of the player's feeding thread becomes a call of virtual function 0
// of the VM listener object (on a pooled callback context of the VM), whose
// code then writes the next data. A recorder wrapper holds a recorder.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/media/audio/mgl_sound_player.h"
#include "common/media/audio/mgl_sound_recorder.h"
#include "common/vm/vcs_standard_vm.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class QGX_EXPORT SoundPlayerObject : public VCSVolatileObject,
                                     public MirelGL::MGLSoundPlayerListener {
    VSL_DECLARE_DYNAMIC(SoundPlayerObject)
public:
    // Holds the player (deleted with the wrapper when owned), bound to a VM.
    SoundPlayerObject(VirtualMachine* pVM, MirelGL::MGLSoundPlayerInterface* pPlayer, bool bOwned);
    // Takes the listener out of the player, then stops and deletes the player
    // (joining its feeding thread), and only then lets its own fields go.
    ~SoundPlayerObject() override;

    MirelGL::MGLSoundPlayerInterface* GetPlayer() const { return m_pPlayer; }
    uint64_t GetListener() const { return m_nListener.load(); }
    // Stores the VM listener pointer and gives the player this wrapper as its
    // listener (or none for 0); the previous pointer.
    uint64_t SetVMListener(uint64_t nListener);

    // MGLSoundPlayerListener: calls the VM listener (this pointer, the
    // wrapper's reference) on the calling thread.
    void OnStream(MirelGL::MGLSoundPlayerInterface* pPlayer) override;

    // The attached interface (8 bytes), then the listener pointer (8 bytes).
    int SaveState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;
    // Reads both; a non-zero listener is given to the player again.
    int LoadState(SSystem::SFileInterface* pFile, VirtualMachine* pVM, Context* pContext) override;

    // Listener calls made (tests).
    uint64_t GetListenerCalls() const { return m_nCalls.load(); }

private:
    StandardVM* m_pVM;
    MirelGL::MGLSoundPlayerInterface* m_pPlayer;
    bool m_bOwned;
    std::atomic<uint64_t> m_nListener{0};
    std::atomic<uint64_t> m_nCalls{0};
};

class QGX_EXPORT SoundRecorderObject : public VCSVolatileObject {
    VSL_DECLARE_DYNAMIC(SoundRecorderObject)
public:
    explicit SoundRecorderObject(MirelGL::MGLSoundRecorderInterface* pRecorder);
    ~SoundRecorderObject() override;

    MirelGL::MGLSoundRecorderInterface* GetRecorder() const { return m_pRecorder; }

private:
    MirelGL::MGLSoundRecorderInterface* m_pRecorder;
};

}  // namespace VCSMirel2

#define VCS_SOUND_PLAYER_NATIVE(Name)                                                            \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_SoundPlayer_##Name(VCSMirel2::Context* c, \
                                                                          uint64_t* a)
VCS_SOUND_PLAYER_NATIVE(Open);
VCS_SOUND_PLAYER_NATIVE(Close);
VCS_SOUND_PLAYER_NATIVE(WriteStatic);
VCS_SOUND_PLAYER_NATIVE(PrepareStream);
VCS_SOUND_PLAYER_NATIVE(Write);
VCS_SOUND_PLAYER_NATIVE(Play);
VCS_SOUND_PLAYER_NATIVE(Stop);
VCS_SOUND_PLAYER_NATIVE(Pause);
VCS_SOUND_PLAYER_NATIVE(Restart);
VCS_SOUND_PLAYER_NATIVE(GetVolume);
VCS_SOUND_PLAYER_NATIVE(SetVolume);
VCS_SOUND_PLAYER_NATIVE(IsPlaying);
VCS_SOUND_PLAYER_NATIVE(IsPaused);
VCS_SOUND_PLAYER_NATIVE(GetPlayingPosition);
VCS_SOUND_PLAYER_NATIVE(SeekPosition);
VCS_SOUND_PLAYER_NATIVE(SetListener);
#undef VCS_SOUND_PLAYER_NATIVE

#define VCS_SOUND_RECORDER_NATIVE(Name)                                                            \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_SoundRecorder_##Name(VCSMirel2::Context* c, \
                                                                            uint64_t* a)
VCS_SOUND_RECORDER_NATIVE(EnumerateDevices);
VCS_SOUND_RECORDER_NATIVE(Open);
VCS_SOUND_RECORDER_NATIVE(Close);
VCS_SOUND_RECORDER_NATIVE(PrepareStream);
VCS_SOUND_RECORDER_NATIVE(Read);
VCS_SOUND_RECORDER_NATIVE(Start);
VCS_SOUND_RECORDER_NATIVE(Stop);
VCS_SOUND_RECORDER_NATIVE(GetVolume);
VCS_SOUND_RECORDER_NATIVE(SetVolume);
VCS_SOUND_RECORDER_NATIVE(IsRecording);
#undef VCS_SOUND_RECORDER_NATIVE

QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_SoundPlayer(VCSMirel2::Context* c,
                                                                   uint32_t nClassIndex);
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_SoundRecorder(VCSMirel2::Context* c,
                                                                     uint32_t nClassIndex);
