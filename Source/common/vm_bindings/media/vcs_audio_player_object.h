// Audio players and audio decoders as VM objects. An audio player wrapper
// holds the first engine player that accepts the data (the one it holds,
// the decoding player, then the graph player); an audio decoder wrapper
// holds a decoder from the registered audio decoders and a text buffer, its
// VM memory, into which it copies the decoder's tag texts.
//
// A file wrapper given to Create is kept (KeptObject): when VM code releases
// it first, the decoder made from it is deleted, or the player made from it
// is closed, before the file goes, so that no thread reads a deleted file.
//
// The inner player is used under the wrapper's lock (InnerLock), which every
// native that reaches it takes: an Open or Create on one VM thread replaces
// and deletes the inner player that a native on another thread would use.
// The lock comes before SSystem::g_mutexGlobal and the players' own locks: a
// thread that holds g_mutexGlobal (VM code run by window events) lets go of
// it while it waits for the wrapper's lock. A media player's notifications
// run VM code on the player's own thread, which natives called there reach
// without the lock: whoever holds it may be waiting for that thread to end,
// and the inner player is only replaced after it has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/media/audio/mgl_audio_decoding_player.h"
#include "common/media/audio/mgl_audio_player_interface.h"
#include "common/vm/vcs_virtual_machine.h"
#include "common/vm_bindings/vcs_native_frame.h"
#include "platform/core/qgx_export.h"

namespace VCSMirel2 {

class QGX_EXPORT AudioPlayerObject : public VCSVolatileObject {
    VSL_DECLARE_DYNAMIC(AudioPlayerObject)
public:
    explicit AudioPlayerObject(const char16_t* pwszVMClassName = u"MirelGL::AudioPlayer");
    ~AudioPlayerObject() override;

    // The inner player; read it under an InnerLock.
    MirelGL::MGLAudioPlayerInterface* GetInner() const { return m_pInner; }

    // The wrapper's lock for a scope (see above).
    class QGX_EXPORT InnerLock {
    public:
        explicit InnerLock(AudioPlayerObject* pOwner);
        ~InnerLock();
        InnerLock(const InnerLock&) = delete;
        InnerLock& operator=(const InnerLock&) = delete;

    private:
        AudioPlayerObject* m_pOwner;
        bool m_bLocked = false;
    };

    // Opens the path with the held player, else a decoding player, else a
    // graph player; the first that gives 0 is kept. The result of the
    // decoding player when none opens it.
    virtual intptr_t Open(const char16_t* pwszPath, uint64_t nFlags, VirtualMachine* pVM);
    // The same candidates on a stream, the stream set back to where it was
    // after each one that fails. pKeep is the stream's VM wrapper, kept
    // while a player reads it (may be null).
    virtual intptr_t Create(SSystem::SFileInterface* pStream, uint64_t nFlags, Object* pKeep);
    // A new wrapper of the same kind whose inner player is the inner
    // player's duplicate (none without one); owned by the caller.
    virtual AudioPlayerObject* Clone(VirtualMachine* pVM);
    // The inner player's Close; 0 without one.
    virtual intptr_t Close();

    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;

    // Keeps the stream wrapper of a reference slot for a Create that is to
    // read it (pObject, resolved from nSlot): kept first, then checked to be
    // still registered, so that a release on another thread either comes
    // after the keep (and closes the player once the call is done) or makes
    // this return false (the stream is then not to be used). Under the lock.
    bool KeepIncomingStream(Context* c, uint64_t nSlot, Object* pObject);

    // Marks the calling thread as running a notification of this wrapper
    // (see above) for a scope.
    class QGX_EXPORT NotifyingScope {
    public:
        explicit NotifyingScope(AudioPlayerObject* pOwner);
        ~NotifyingScope();
        NotifyingScope(const NotifyingScope&) = delete;
        NotifyingScope& operator=(const NotifyingScope&) = delete;

    private:
        AudioPlayerObject* m_pPrevious;
    };

protected:
    // Replaces the inner player (the old one is deleted).
    void SetInner(MirelGL::MGLAudioPlayerInterface* pInner);
    // Keeps the stream's wrapper (null lets go); the incoming stream's keep
    // ends.
    void KeepStream(Object* pKeep);
    // Lets go of the kept stream, then deletes the inner player.
    void DestroyInner();
    // A release callback of a keeper of this wrapper is running (it leaves
    // the keepers' lock): counted, so that the destructor waits for it.
    void EnterKeeperCallback() { m_nKeeperCalls.fetch_add(1); }
    void LeaveKeeperCallback() { m_nKeeperCalls.fetch_sub(1); }
    // Lets go of every keeper of this wrapper (no release callback starts
    // after it) and waits for the callbacks still running. Called first by
    // the destructors, before any field goes.
    void EndKeeperCallbacks();
    // The keepers a derived wrapper adds (lets them go under the keepers'
    // lock).
    virtual void DropKeepersLocked() {}

    MirelGL::MGLAudioPlayerInterface* m_pInner = nullptr;

private:
    static void OnStreamReleased(KeptObject* pKeeper, Object* pKept, void* pUser);
    std::mutex m_mutex;
    std::atomic<int32_t> m_nKeeperCalls{0};
    bool m_bKeepersEnded = false;
    KeptObject* m_pStreamKeep;
    // The stream of a Create in progress.
    KeptObject* m_pIncomingKeep;
};

class QGX_EXPORT AudioDecoderObject : public VCSVolatileObject {
    VSL_DECLARE_DYNAMIC(AudioDecoderObject)
public:
    AudioDecoderObject();
    ~AudioDecoderObject() override;

    // The held decoder (null when none); the decoding operations need the
    // wrapper's lock (GetLock) while they run.
    MirelGL::MGLAudioDecoder* GetDecoder() const { return m_pDecoder; }
    std::mutex& GetLock() { return m_mutex; }

    // Replaces the decoder (the old one deleted when owned). pFile is a file
    // the wrapper owns and deletes after the decoder (may be null); pKeep the
    // VM wrapper of a file the decoder reads (may be null).
    void SetDecoder(MirelGL::MGLAudioDecoder* pDecoder, bool bOwned, SSystem::SFileInterface* pFile,
                    Object* pKeep);
    // A decoder from the registered decoders on pFile, the file of the VM
    // wrapper pKeep resolved from nSlot (held by pHeld, may be null, whose
    // hold ends once the wrapper is kept). The wrapper is kept first, then
    // checked to be still registered, and the file is read under the
    // wrapper's lock: a release on another thread either comes after the
    // keep (and waits for this, then deletes the new decoder before the file
    // goes) or makes this refuse the file (kGone). The old decoder stays
    // unless a new one is made.
    enum class CreateResult { kCreated, kNoDecoder, kGone };
    CreateResult CreateFrom(Context* c, uint64_t nSlot, Object* pKeep,
                            SSystem::SFileInterface* pFile, HeldObject* pHeld = nullptr);
    void CloseDecoder();

    // The tag information as the 56-byte VM record (see the natives).
    int GetOptionalInfo(uint8_t record[56]);

    // The text buffer is the object's memory.
    int GetBufferInfo(BUFFER_INFO& info) override;
    const std::vector<uint8_t>& GetTextBuffer() const { return m_texts; }

    void DetachFromVM(VirtualMachine* pVM, Context* pContext) override;

private:
    // The file's wrapper goes: the decoder made from it goes first.
    static void OnFileReleased(KeptObject* pKeeper, Object* pKept, void* pUser);
    // The file of a Create in progress goes: waits for the Create.
    static void OnIncomingReleased(KeptObject* pKeeper, Object* pKept, void* pUser);
    // Deletes the decoder (when owned) and the owned file; under m_mutex.
    void DropDecoderLocked();
    // Lets go of both keepers (no release callback starts after it) and
    // waits for the callbacks still running; first in the destructor.
    void EndKeeperCallbacks();

    std::mutex m_mutex;
    MirelGL::MGLAudioDecoder* m_pDecoder = nullptr;
    bool m_bOwned = false;
    SSystem::SFileInterface* m_pOwnedFile = nullptr;
    // The wrapper of the file the decoder reads (compared, never used).
    Object* m_pDecoderSource = nullptr;
    KeptObject* m_pFileKeep;
    // The file of a Create in progress.
    KeptObject* m_pIncomingKeep;
    // Release callbacks running outside the keepers' lock.
    std::atomic<int32_t> m_nKeeperCalls{0};
    bool m_bKeepersEnded = false;
    std::vector<uint8_t> m_texts;
};

}  // namespace VCSMirel2

#define VCS_AUDIO_PLAYER_NATIVE(Name)                                                            \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_AudioPlayer_##Name(VCSMirel2::Context* c, \
                                                                          uint64_t* a)
VCS_AUDIO_PLAYER_NATIVE(Open);
VCS_AUDIO_PLAYER_NATIVE(Create);
VCS_AUDIO_PLAYER_NATIVE(ClonePlayer);
VCS_AUDIO_PLAYER_NATIVE(Close);
VCS_AUDIO_PLAYER_NATIVE(Play);
VCS_AUDIO_PLAYER_NATIVE(Stop);
VCS_AUDIO_PLAYER_NATIVE(SetLoop);
VCS_AUDIO_PLAYER_NATIVE(Pause);
VCS_AUDIO_PLAYER_NATIVE(Restart);
VCS_AUDIO_PLAYER_NATIVE(GetVolume);
VCS_AUDIO_PLAYER_NATIVE(SetVolume);
VCS_AUDIO_PLAYER_NATIVE(IsPlaying);
VCS_AUDIO_PLAYER_NATIVE(IsPaused);
VCS_AUDIO_PLAYER_NATIVE(GetSampleFrequency);
VCS_AUDIO_PLAYER_NATIVE(GetTotalLength);
VCS_AUDIO_PLAYER_NATIVE(GetPosition);
VCS_AUDIO_PLAYER_NATIVE(SeekPosition);
#undef VCS_AUDIO_PLAYER_NATIVE

#define VCS_AUDIO_DECODER_NATIVE(Name)                                                            \
    QGX_EXPORT_C const char16_t* vcs_nakedcall_MirelGL_AudioDecoder_##Name(VCSMirel2::Context* c, \
                                                                           uint64_t* a)
VCS_AUDIO_DECODER_NATIVE(Open);
VCS_AUDIO_DECODER_NATIVE(Create);
VCS_AUDIO_DECODER_NATIVE(Close);
VCS_AUDIO_DECODER_NATIVE(GetFormat);
VCS_AUDIO_DECODER_NATIVE(GetOptinalInfo);
VCS_AUDIO_DECODER_NATIVE(GetTotalLength);
VCS_AUDIO_DECODER_NATIVE(SeekPosition);
VCS_AUDIO_DECODER_NATIVE(DecodeNext);
VCS_AUDIO_DECODER_NATIVE(ReadDecodedBuffer);
#undef VCS_AUDIO_DECODER_NATIVE

QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_AudioPlayer(VCSMirel2::Context* c,
                                                                   uint32_t nClassIndex);
QGX_EXPORT_C VCSMirel2::Object* vcs_new_object_MirelGL_AudioDecoder(VCSMirel2::Context* c,
                                                                    uint32_t nClassIndex);
