/*
 * Holds two constant tables, one that ties the names of the sound, audio and media natives to
 * their functions and one that ties object class names to the functions that make them, and enters
 * both into the VM's built-in tables. The getters hand out the tables as they are, with or without
 * a registration before. The registration runs once per process and keeps its outcome in a flag
 * that later calls return. A new native needs a row at its sorted place, with a slot count that
 * covers the highest argument slot it reads.
 */
#include "common/vm_bindings/media/vcs_media_bindings.h"

#include <iterator>
#include <mutex>

#include "common/vm_bindings/media/vcs_audio_player_object.h"
#include "common/vm_bindings/media/vcs_media_player_object.h"
#include "common/vm_bindings/media/vcs_sound_player_object.h"
#include "common/vm_bindings/system/vcs_system_bindings.h"

namespace {

// Sorted by UTF-16 code units; each native row declares the slots its
// native reads.
const VCSMirel2::NATIVE_ENTRY g_mediaNatives[] = {
    {u"MirelGL_AudioDecoder_Close", &vcs_nakedcall_MirelGL_AudioDecoder_Close, 1},
    {u"MirelGL_AudioDecoder_Create", &vcs_nakedcall_MirelGL_AudioDecoder_Create, 2},
    {u"MirelGL_AudioDecoder_DecodeNext", &vcs_nakedcall_MirelGL_AudioDecoder_DecodeNext, 1},
    {u"MirelGL_AudioDecoder_GetFormat", &vcs_nakedcall_MirelGL_AudioDecoder_GetFormat, 2},
    {u"MirelGL_AudioDecoder_GetOptinalInfo", &vcs_nakedcall_MirelGL_AudioDecoder_GetOptinalInfo, 2},
    {u"MirelGL_AudioDecoder_GetTotalLength", &vcs_nakedcall_MirelGL_AudioDecoder_GetTotalLength, 1},
    {u"MirelGL_AudioDecoder_Open", &vcs_nakedcall_MirelGL_AudioDecoder_Open, 2},
    {u"MirelGL_AudioDecoder_ReadDecodedBuffer",
     &vcs_nakedcall_MirelGL_AudioDecoder_ReadDecodedBuffer, 4},
    {u"MirelGL_AudioDecoder_SeekPosition", &vcs_nakedcall_MirelGL_AudioDecoder_SeekPosition, 2},
    {u"MirelGL_AudioPlayer_ClonePlayer", &vcs_nakedcall_MirelGL_AudioPlayer_ClonePlayer, 1},
    {u"MirelGL_AudioPlayer_Close", &vcs_nakedcall_MirelGL_AudioPlayer_Close, 1},
    {u"MirelGL_AudioPlayer_Create", &vcs_nakedcall_MirelGL_AudioPlayer_Create, 3},
    {u"MirelGL_AudioPlayer_GetPosition", &vcs_nakedcall_MirelGL_AudioPlayer_GetPosition, 1},
    {u"MirelGL_AudioPlayer_GetSampleFrequency",
     &vcs_nakedcall_MirelGL_AudioPlayer_GetSampleFrequency, 1},
    {u"MirelGL_AudioPlayer_GetTotalLength", &vcs_nakedcall_MirelGL_AudioPlayer_GetTotalLength, 1},
    {u"MirelGL_AudioPlayer_GetVolume", &vcs_nakedcall_MirelGL_AudioPlayer_GetVolume, 3},
    {u"MirelGL_AudioPlayer_IsPaused", &vcs_nakedcall_MirelGL_AudioPlayer_IsPaused, 1},
    {u"MirelGL_AudioPlayer_IsPlaying", &vcs_nakedcall_MirelGL_AudioPlayer_IsPlaying, 1},
    {u"MirelGL_AudioPlayer_Open", &vcs_nakedcall_MirelGL_AudioPlayer_Open, 3},
    {u"MirelGL_AudioPlayer_Pause", &vcs_nakedcall_MirelGL_AudioPlayer_Pause, 1},
    {u"MirelGL_AudioPlayer_Play", &vcs_nakedcall_MirelGL_AudioPlayer_Play, 2},
    {u"MirelGL_AudioPlayer_Restart", &vcs_nakedcall_MirelGL_AudioPlayer_Restart, 1},
    {u"MirelGL_AudioPlayer_SeekPosition", &vcs_nakedcall_MirelGL_AudioPlayer_SeekPosition, 2},
    {u"MirelGL_AudioPlayer_SetLoop", &vcs_nakedcall_MirelGL_AudioPlayer_SetLoop, 4},
    {u"MirelGL_AudioPlayer_SetVolume", &vcs_nakedcall_MirelGL_AudioPlayer_SetVolume, 3},
    {u"MirelGL_AudioPlayer_Stop", &vcs_nakedcall_MirelGL_AudioPlayer_Stop, 1},
    {u"MirelGL_MediaPlayer_DrawVideo", &vcs_nakedcall_MirelGL_MediaPlayer_DrawVideo, 5},
    {u"MirelGL_MediaPlayer_GetVideoSize", &vcs_nakedcall_MirelGL_MediaPlayer_GetVideoSize, 2},
    {u"MirelGL_MediaPlayer_SetNotificationListener",
     &vcs_nakedcall_MirelGL_MediaPlayer_SetNotificationListener, 2},
    {u"MirelGL_MediaPlayer_SetVideoView", &vcs_nakedcall_MirelGL_MediaPlayer_SetVideoView, 4},
    {u"MirelGL_SoundPlayer_Close", &vcs_nakedcall_MirelGL_SoundPlayer_Close, 1},
    {u"MirelGL_SoundPlayer_GetPlayingPosition",
     &vcs_nakedcall_MirelGL_SoundPlayer_GetPlayingPosition, 1},
    {u"MirelGL_SoundPlayer_GetVolume", &vcs_nakedcall_MirelGL_SoundPlayer_GetVolume, 3},
    {u"MirelGL_SoundPlayer_IsPaused", &vcs_nakedcall_MirelGL_SoundPlayer_IsPaused, 1},
    {u"MirelGL_SoundPlayer_IsPlaying", &vcs_nakedcall_MirelGL_SoundPlayer_IsPlaying, 1},
    {u"MirelGL_SoundPlayer_Open", &vcs_nakedcall_MirelGL_SoundPlayer_Open, 2},
    {u"MirelGL_SoundPlayer_Pause", &vcs_nakedcall_MirelGL_SoundPlayer_Pause, 1},
    {u"MirelGL_SoundPlayer_Play", &vcs_nakedcall_MirelGL_SoundPlayer_Play, 2},
    {u"MirelGL_SoundPlayer_PrepareStream", &vcs_nakedcall_MirelGL_SoundPlayer_PrepareStream, 2},
    {u"MirelGL_SoundPlayer_Restart", &vcs_nakedcall_MirelGL_SoundPlayer_Restart, 1},
    {u"MirelGL_SoundPlayer_SeekPosition", &vcs_nakedcall_MirelGL_SoundPlayer_SeekPosition, 2},
    {u"MirelGL_SoundPlayer_SetListener", &vcs_nakedcall_MirelGL_SoundPlayer_SetListener, 2},
    {u"MirelGL_SoundPlayer_SetVolume", &vcs_nakedcall_MirelGL_SoundPlayer_SetVolume, 3},
    {u"MirelGL_SoundPlayer_Stop", &vcs_nakedcall_MirelGL_SoundPlayer_Stop, 1},
    {u"MirelGL_SoundPlayer_Write", &vcs_nakedcall_MirelGL_SoundPlayer_Write, 3},
    {u"MirelGL_SoundPlayer_WriteStatic", &vcs_nakedcall_MirelGL_SoundPlayer_WriteStatic, 3},
    {u"MirelGL_SoundRecorder_Close", &vcs_nakedcall_MirelGL_SoundRecorder_Close, 1},
    {u"MirelGL_SoundRecorder_EnumerateDevices",
     &vcs_nakedcall_MirelGL_SoundRecorder_EnumerateDevices, 3},
    {u"MirelGL_SoundRecorder_GetVolume", &vcs_nakedcall_MirelGL_SoundRecorder_GetVolume, 3},
    {u"MirelGL_SoundRecorder_IsRecording", &vcs_nakedcall_MirelGL_SoundRecorder_IsRecording, 1},
    {u"MirelGL_SoundRecorder_Open", &vcs_nakedcall_MirelGL_SoundRecorder_Open, 3},
    {u"MirelGL_SoundRecorder_PrepareStream", &vcs_nakedcall_MirelGL_SoundRecorder_PrepareStream, 2},
    {u"MirelGL_SoundRecorder_Read", &vcs_nakedcall_MirelGL_SoundRecorder_Read, 3},
    {u"MirelGL_SoundRecorder_SetVolume", &vcs_nakedcall_MirelGL_SoundRecorder_SetVolume, 3},
    {u"MirelGL_SoundRecorder_Start", &vcs_nakedcall_MirelGL_SoundRecorder_Start, 2},
    {u"MirelGL_SoundRecorder_Stop", &vcs_nakedcall_MirelGL_SoundRecorder_Stop, 1},
};

// Kept in the same code unit order as the natives: AudioDecoder stands before AudioPlayer because
// D is below P. Each function here has the same signature, taking the context and a class index
// and returning the new object.
const VCSMirel2::CONSTRUCTOR_ENTRY g_mediaConstructors[] = {
    {u"MirelGL_AudioDecoder", &vcs_new_object_MirelGL_AudioDecoder},
    {u"MirelGL_AudioPlayer", &vcs_new_object_MirelGL_AudioPlayer},
    {u"MirelGL_MediaPlayer", &vcs_new_object_MirelGL_MediaPlayer},
    {u"MirelGL_SoundPlayer", &vcs_new_object_MirelGL_SoundPlayer},
    {u"MirelGL_SoundRecorder", &vcs_new_object_MirelGL_SoundRecorder},
};

// Guards the one registration. A thread that calls while another is still registering waits in
// call_once until that one is done, so it cannot read the flag below too early.
std::once_flag g_mediaOnce;
// Written only inside the call_once body and read only after call_once returns, which orders the
// two; that is why a plain bool is enough here.
bool g_bMediaRegistered = false;

}  // namespace

// Gives the static table itself, not a copy: it stays valid for the life of the program and the
// caller must not free it. The rows have no end marker, so the count is the only way to know where
// they stop.
const VCSMirel2::NATIVE_ENTRY* vcsGetMediaBindingNatives(uint32_t* pCount) {
    // A caller that only wants the address may pass null for the count.
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(g_mediaNatives));
    }
    return g_mediaNatives;
}

// Works as the natives' getter does, with the same static lifetime and optional count; for the
// rows as they stand the count is 5.
const VCSMirel2::CONSTRUCTOR_ENTRY* vcsGetMediaBindingConstructors(uint32_t* pCount) {
    if (pCount != nullptr) {
        *pCount = uint32_t(std::size(g_mediaConstructors));
    }
    return g_mediaConstructors;
}

// May be called from several threads and any number of times. Each call returns the outcome of the
// first run, whether that was a success or a failure.
bool vcsRegisterMediaBindings() {
    // A run that ends with false still counts as done, so a failed registration is not tried again
    // by a later call. Only an exception leaving the body would let the next caller run it.
    std::call_once(g_mediaOnce, [] {
        // The && chain fixes the order: the system bindings' rows first, then the media natives,
        // then the constructors. The first step that fails skips the ones after it, and nothing
        // here takes back rows entered before it: if the constructors fail, the natives were
        // already handed over and the result is still false.
        g_bMediaRegistered = vcsRegisterSystemBindings() &&
                             VCSMirel2::NativeBinding::RegisterNatives(
                                 g_mediaNatives, uint32_t(std::size(g_mediaNatives))) &&
                             VCSMirel2::NativeBinding::RegisterConstructors(
                                 g_mediaConstructors, uint32_t(std::size(g_mediaConstructors)));
    });
    // Reached only once the registration has finished, on this thread or another, so the value is
    // final.
    return g_bMediaRegistered;
}
