// "SoundPlayer" and "AudioPlayer": scripts over the engine's PCM output player
// and its audio player front end.
//
//   class Tone extends SoundPlayer.Listener {
//       Uint8Pointer block = new Uint8Pointer(new ArrayBuffer(1764));
//       void onStream(SoundPlayer player) {     // on the player's refill thread
//           player.write(block, 1764);
//       }
//   }
//   SoundPlayer.Format fmt = new SoundPlayer.Format();
//   fmt.frequency = 44100; fmt.channels = 2; fmt.bitsPerSample = 16;
//   SoundPlayer sp = new SoundPlayer();
//   sp.setListener(new Tone());                 // kept alive by sp
//   sp.open(fmt); sp.prepareStream(); sp.play();
//
//   AudioPlayer music = new AudioPlayer();
//   music.open("bgm.ogg"); music.setLoop(); music.play();
//   AudioPlayer.setLineVolume(AudioPlayer.lineMusic, 0.5);
//
// A listener lives as long as the player object that was given it keeps it;
// the player object clears the engine's listener before letting it go, and
// the engine does not call a listener any more once it has been replaced, so
// a listener is never called after it went away.
#pragma once

#include <cstdint>

#include "common/media/audio/mgl_audio_player.h"
#include "common/media/audio/mgl_sound_player.h"
#include "common/script/od_class.h"
#include "common/script/od_native_object.h"
#include "common/script_engine_classes/sprite/od_event_adaptor.h"
#include "platform/core/qgx_export.h"

namespace Ondrel {

class ODContext;
class ODObject;

// The native object of a SoundPlayer: before it lets go of its engine player
// or of the objects it keeps alive (its destruction, or its reset when the
// context pools it), it takes its listener off the engine player.
class QGX_EXPORT ODSoundPlayerObject : public ODNativeObject {
    VSL_DECLARE_DYNAMIC(ODSoundPlayerObject)
public:
    ODSoundPlayerObject(SSystem::SObject* pNative, ODClass* pClass);
    ~ODSoundPlayerObject() override;
    void Reset(ODContext* pContext) override;
    ODObject* Clone(ODContext* pContext) override;
    ODObject* Duplicate(ODContext* pContext) override;

protected:
    ODGenericObject* NewEmptyCopy(ODContext* pContext) override;

private:
    void ClearEngineListener();
};

class QGX_EXPORT ODSoundPlayerClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODSoundPlayerClass)
public:
    // "SoundPlayer.Format": format, frequency, channels, bitsPerSample.
    class QGX_EXPORT FormatClass : public ODClass {
        VSL_DECLARE_DYNAMIC(FormatClass)
    public:
        FormatClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~FormatClass() override;
        void DefineMembers(ODContext* pContext) override;
        // The object's four members (missing or not integral: 0, low 32 bits).
        static MirelGL::MGLSoundFormat ReadFormat(ODContext* pContext, ODObject* pObject);
        // Sets the four members, each zero-extended.
        static void WriteFormat(ODContext* pContext, const MirelGL::MGLSoundFormat& format,
                                ODObject* pObject);

        // The conversions, in wrapping 64-bit arithmetic (0 for a zero
        // divisor).
        static int64_t SamplesToBytes(const MirelGL::MGLSoundFormat& format, int64_t nSamples);
        static int64_t BytesToSamples(const MirelGL::MGLSoundFormat& format, int64_t nBytes);
        static int64_t SamplesToMilliSec(const MirelGL::MGLSoundFormat& format, int64_t nSamples);
        static int64_t MilliSecToSamples(const MirelGL::MGLSoundFormat& format, int64_t nMilliSec);
    };

    // "SoundPlayer.Listener": the adaptor of the engine's stream listener.
    // onStream(SoundPlayer player) is declared without body.
    class QGX_EXPORT Listener : public ODEventAdaptor, public MirelGL::MGLSoundPlayerListener {
        VSL_DECLARE_DYNAMIC(Listener)
    public:
        Listener(ODVirtualMachine* pVM, ODClass* pClass);
        ~Listener() override;
        // Dispatches "onStream" with a SoundPlayer object that borrows the
        // player; the result is ignored.
        void OnStream(MirelGL::MGLSoundPlayerInterface* pPlayer) override;

    protected:
        ODEventAdaptor* NewAdaptor(ODVirtualMachine* pVM, ODClass* pClass) override;
    };

    class QGX_EXPORT ListenerClass : public ODClass {
        VSL_DECLARE_DYNAMIC(ListenerClass)
    public:
        ListenerClass(ODClass* pClassOfClass, const char16_t* pwszName);
        ~ListenerClass() override;
        void DefineMembers(ODContext* pContext) override;
    };

    explicit ODSoundPlayerClass(ODClass* pClassOfClass, const char16_t* pwszName = u"SoundPlayer");
    ~ODSoundPlayerClass() override;
    void DefineMembers(ODContext* pContext) override;

    // The player behind `this`, or null after raising
    // "this が SoundPlayer ではありません".
    static MirelGL::MGLSoundPlayerInterface* CheckThis(ODContext* pContext, ODObject* pThis);
    // A new SoundPlayer object that borrows the player (null without one or
    // without the class).
    static ODObject* NewBorrowedPlayer(ODContext* pContext,
                                       MirelGL::MGLSoundPlayerInterface* pPlayer);
};

class QGX_EXPORT ODAudioPlayerClass : public ODClass {
    VSL_DECLARE_DYNAMIC(ODAudioPlayerClass)
public:
    explicit ODAudioPlayerClass(ODClass* pClassOfClass, const char16_t* pwszName = u"AudioPlayer");
    ~ODAudioPlayerClass() override;
    void DefineMembers(ODContext* pContext) override;

    // The front end behind `this`, or null after raising
    // "this が AudioPlayer ではありません".
    static MirelGL::MGLAudioPlayer* CheckThis(ODContext* pContext, ODObject* pThis);
};

}  // namespace Ondrel
