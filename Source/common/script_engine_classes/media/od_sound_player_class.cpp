// "SoundPlayer", its Format and Listener, and "AudioPlayer".
#include "common/script_engine_classes/media/od_sound_player_class.h"

#include <cstdint>
#include <limits>
#include <new>

#include "common/script/od_array.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_typed_pointer.h"
#include "common/script/od_virtual_machine.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/od_debug_report.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_parser_error.h"

// Gives scripts a sound player fed with raw bytes, an audio player that opens paths or files, and
// the format and listener types of the former. Each constructor attaches a new engine player owned
// by the script object; the players' other instance methods fetch it through CheckThis, convert
// the arguments and call it. Volumes pass through temporary float arrays in templates that both
// players share. During streaming the engine calls Listener::OnStream, which dispatches to the
// script's onStream with a borrowed wrapper. A script player keeps its listener alive and detaches
// it from the engine before letting it go.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSoundPlayerObject, "Ondrel::ODSoundPlayerObject",
                      Ondrel::ODNativeObject)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSoundPlayerClass, "Ondrel::ODSoundPlayerClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSoundPlayerClass::FormatClass,
                      "Ondrel::ODSoundPlayerClass::FormatClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSoundPlayerClass::Listener, "Ondrel::ODSoundPlayerClass::Listener",
                      Ondrel::ODEventAdaptor)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODSoundPlayerClass::ListenerClass,
                      "Ondrel::ODSoundPlayerClass::ListenerClass", Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODAudioPlayerClass, "Ondrel::ODAudioPlayerClass", Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLAudioPlayer;
using MirelGL::MGLAudioPlayerInterface;
using MirelGL::MGLSoundFormat;
using MirelGL::MGLSoundPlayer;
using MirelGL::MGLSoundPlayerInterface;
using MirelGL::MGLSoundPlayerListener;

namespace {

// The same name serves to check "this", and to find the class when a borrowed player is wrapped,
// so it has to equal the name under which the class is registered.
constexpr const char16_t* kSoundPlayerName = u"SoundPlayer";
constexpr const char16_t* kAudioPlayerName = u"AudioPlayer";

// --- shared argument helpers ---

// The address of a usable Uint8Pointer argument and the bytes it covers
// (null when the argument is no typed pointer or its buffer has no data).
uint8_t* SoundPointerArgument(ODObject** ppArgs, int32_t nArgCount, int32_t i, uint64_t* pnBytes) {
    // The length is reported as 0 whenever the address is null, so a caller that compares a byte
    // count with it never takes a length without data for a usable buffer.
    ODObject* pArgument = odArgument(ppArgs, nArgCount, i);
    auto* pPointer =
        pArgument != nullptr ? vslDynamicCast<ODTypedArrayPointer>(pArgument) : nullptr;
    uint8_t* pData = pPointer != nullptr ? pPointer->GetData() : nullptr;
    *pnBytes = pData != nullptr ? pPointer->GetUsableLength() : 0;
    return pData;
}

// Keeps the low 32 bits of the integer, with 0 for a missing argument: 4294967297 becomes 1 and -1
// becomes 4294967295. Callers that index or copy with the result therefore check its range first.
uint32_t SoundArgUint32(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    return static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, i, 0));
}

// The Format member as a 32-bit value (missing or not integral: 0).
uint32_t SoundFormatMember(ODContext* pContext, ODObject* pObject, const char16_t* pwszName) {
    // Only an exception raised by this lookup is cleared; one that was pending before stays, so
    // reading a format does not hide an earlier error.
    const bool bPending = pContext->GetException() != nullptr;
    ODObject* pMember = pObject->GetMember(pContext, pwszName);
    if (!bPending && pContext->GetException() != nullptr) {
        pContext->ClearException();
    }
    ODObject* pValue = pMember != nullptr ? pMember->Dereference() : nullptr;
    int64_t n = 0;
    // Sets n back to 0, whatever a failed conversion may have left in it.
    if (pValue == nullptr || !pValue->GetInteger(n)) {
        n = 0;
    }
    // Released after the value has been read, since pValue may depend on pMember. The result is
    // then cut to 32 bits, so -1 is stored as 4294967295; SoundSigned later turns it back into -1.
    pContext->ReleaseObject(pMember);
    return static_cast<uint32_t>(n);
}

// Signed 64-bit division that never traps: 0 for a zero divisor, and the
// wrapped negation for a divisor of -1 (the smallest value divided by -1
// is itself).
int64_t SoundDivide(uint64_t nDividend, int64_t nDivisor) {
    // The dividend comes in unsigned because callers form it by multiplication or shifting that
    // may wrap, which is defined for unsigned types but not for signed ones. A zero divisor is
    // ordinary input: a Format that was just created has 0 in its members.
    if (nDivisor == 0) {
        return 0;
    }
    // The smallest 64-bit value divided by -1 has no 64-bit result and would be undefined, on some
    // processors a fault. Subtracting from 0 in unsigned arithmetic gives the same answer for
    // other values, such as -8000 for 8000, and wraps for that one.
    if (nDivisor == -1) {
        return static_cast<int64_t>(0 - nDividend);
    }
    return static_cast<int64_t>(nDividend) / nDivisor;
}

// A member's 32 bits as the signed value the conversions compute with.
uint64_t SoundSigned(uint32_t n) {
    // Sign-extends before the move to 64 bits: 4294967295 becomes -1 and so 2^64 - 1. Multiplying
    // by it modulo 2^64 gives the same bits as multiplying by -1, so the products can be formed
    // without signed overflow.
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(n)));
}

// --- channel volumes ---

// The array of a volume method (SoundPlayer: an ODArray; AudioPlayer: any
// value) and the count cut to its length.
ODObject* SoundVolumeArray(ODObject** ppArgs, int32_t nArgCount, bool bArrayOnly,
                           uint32_t* pnCount) {
    // Returns null if there is no array argument, or if it is not an ODArray where one is
    // demanded; *pnCount is then not set. The returned array belongs to the caller's arguments.
    ODObject* pArray = odArgument(ppArgs, nArgCount, 0);
    if (pArray == nullptr || (bArrayOnly && vslDynamicCast<ODArray>(pArray) == nullptr)) {
        return nullptr;
    }
    // The requested count is held in 64 bits so that it can be compared with the length without
    // mixing signs or widths.
    uint64_t n = SoundArgUint32(ppArgs, nArgCount, 1);
    // The array's length: the elements it holds, or the length it was made
    // with (its typed elements come into being when first read).
    const int64_t nLength = pArray->GetElementCount();
    // A negative element count is treated as 0, as it would otherwise turn into a huge unsigned
    // length.
    uint64_t nHave = nLength > 0 ? static_cast<uint64_t>(nLength) : 0;
    if (auto* pTyped = vslDynamicCast<ODArray>(pArray)) {
        // An array made with a length but not yet read may report fewer elements than it was made
        // for. With 0 elements present, a made length of 2 and a request for 8, nHave becomes 2
        // and the count 2. A made length of kODMaxArrayStorage or more is not taken as a length.
        const uint32_t nMade = pTyped->GetMaxLengthValue();
        if (nMade < kODMaxArrayStorage && nMade > nHave) {
            nHave = nMade;
        }
    }
    *pnCount = static_cast<uint32_t>(n < nHave ? n : nHave);
    return pArray;
}

// Reads the volumes of the array's first n elements (missing or not
// numeric: 0.0); null when the floats cannot be allocated.
float* SoundReadVolumes(ODContext* pContext, ODObject* pArray, uint32_t n) {
    // At least one float is allocated, even for n = 0, and null means that memory ran out. The
    // caller owns the result and must free it with delete[].
    float* pVolumes = new (std::nothrow) float[n != 0 ? n : 1];
    if (pVolumes == nullptr) {
        return nullptr;
    }
    // A bad element does not end the loop: it counts as 0.0 and the next is read, so the result
    // has n defined values. As with format members, only exceptions raised by the element access
    // itself are cleared.
    for (uint32_t i = 0; i < n; ++i) {
        const bool bPending = pContext->GetException() != nullptr;
        ODObject* pElement = pArray->GetElementAt(pContext, i);
        if (!bPending && pContext->GetException() != nullptr) {
            pContext->ClearException();
        }
        ODObject* pValue = pElement != nullptr ? pElement->Dereference() : nullptr;
        double r = 0.0;
        // Sets r back to 0.0 so that a failed conversion cannot leave a partial value in the
        // array.
        if (pValue == nullptr || !pValue->GetDouble(r)) {
            r = 0.0;
        }
        pVolumes[i] = static_cast<float>(r);
        // The element is released once its number has been copied, as pValue may be reached
        // through it. Doing this inside the loop keeps at most one element reference at a time.
        pContext->ReleaseObject(pElement);
    }
    return pVolumes;
}

// Lets the engine fill a temporary array and then copies it into the script's array. n has been
// cut to the array's length, so the script's array is not extended by a channel count that is too
// large.
template <class Player>
ODObject* SoundGetVolume(ODContext* pContext, Player* pPlayer, ODObject** ppArgs, int32_t nArgCount,
                         bool bArrayOnly) {
    uint32_t n = 0;
    ODObject* pArray = SoundVolumeArray(ppArgs, nArgCount, bArrayOnly, &n);
    if (pArray == nullptr) {
        return odNewBoolean(pContext, false);
    }
    float* pVolumes = new (std::nothrow) float[n != 0 ? n : 1];
    if (pVolumes == nullptr) {
        return odNewBoolean(pContext, false);
    }
    // With a count of 0 the engine gets a null address, though a float was allocated, so that it
    // is not offered storage that it was told has no elements.
    const bool bOk = pPlayer->GetVolume(n != 0 ? pVolumes : nullptr, n) == 0;
    // The script array is written only after success; on failure its elements keep their values
    // and the temporary is discarded.
    if (bOk) {
        for (uint32_t i = 0; i < n; ++i) {
            pArray->SetElementNumber(pContext, i, pVolumes[i]);
        }
    }
    delete[] pVolumes;
    return odNewBoolean(pContext, bOk);
}

// The reverse of SoundGetVolume: all volumes are read into floats first and handed over in one
// call. A script array with a bad element still succeeds, with 0.0 for that channel.
template <class Player>
ODObject* SoundSetVolume(ODContext* pContext, Player* pPlayer, ODObject** ppArgs, int32_t nArgCount,
                         bool bArrayOnly) {
    uint32_t n = 0;
    ODObject* pArray = SoundVolumeArray(ppArgs, nArgCount, bArrayOnly, &n);
    if (pArray == nullptr) {
        return odNewBoolean(pContext, false);
    }
    float* pVolumes = SoundReadVolumes(pContext, pArray, n);
    if (pVolumes == nullptr) {
        return odNewBoolean(pContext, false);
    }
    const bool bOk = pPlayer->SetVolume(n != 0 ? pVolumes : nullptr, n) == 0;
    // Freed right after the call on both outcomes, so the engine must not keep the address.
    delete[] pVolumes;
    return odNewBoolean(pContext, bOk);
}

// --- SoundPlayer ---

#define SOUND_THIS()                                                                   \
    MGLSoundPlayerInterface* pPlayer = ODSoundPlayerClass::CheckThis(pContext, pThis); \
    if (pPlayer == nullptr) {                                                          \
        return nullptr;                                                                \
    }

// The engine player is created only when pThis passes the constructor check, so nothing is left
// without an owner. From odAttachOwned on, the script object is responsible for deleting it.
ODObject* SoundInit(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, kSoundPlayerName);
    if (pObject != nullptr) {
        odAttachOwned(pObject, new MGLSoundPlayer);
    }
    return nullptr;
}

// The format is read into a record of its own, so changes the script makes to its Format object
// after open do not reach the player by this way.
ODObject* SoundOpen(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    SOUND_THIS();
    ODObject* pFormat = odArgument(ppArgs, nArgCount, 0);
    if (pFormat == nullptr) {
        return odNewBoolean(pContext, false);
    }
    const MGLSoundFormat format = ODSoundPlayerClass::FormatClass::ReadFormat(pContext, pFormat);
    return odNewBoolean(pContext, pPlayer->Open(format) == 0);
}

ODObject* SoundClose(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SOUND_THIS();
    return odNewBoolean(pContext, pPlayer->Close() == 0);
}

// Returns false without calling the engine if there is no data or the count is too large. A count
// of -1 arrives as 4294967295 and fails the comparison for any smaller buffer.
ODObject* SoundWriteStatic(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    SOUND_THIS();
    uint64_t nCovered = 0;
    const uint8_t* pData = SoundPointerArgument(ppArgs, nArgCount, 0, &nCovered);
    const uint32_t nBytes = SoundArgUint32(ppArgs, nArgCount, 1);
    // More bytes than the pointer covers would read past its buffer.
    if (pData == nullptr || nBytes > nCovered) {
        return odNewBoolean(pContext, false);
    }
    return odNewBoolean(pContext, pPlayer->WriteStatic(pData, nBytes) == 0);
}

// The default of 0 bytes is the same in the parameter text and in SoundArgUint32; the meaning of 0
// is left to the engine.
ODObject* SoundPrepareStream(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    SOUND_THIS();
    return odNewBoolean(pContext,
                        pPlayer->PrepareStream(SoundArgUint32(ppArgs, nArgCount, 0)) == 0);
}

// Has the same buffer rule as SoundWriteStatic but returns a number, so a refused request gives 0
// and cannot be told from an engine result of 0.
ODObject* SoundWrite(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                     int32_t nArgCount) {
    SOUND_THIS();
    uint64_t nCovered = 0;
    const uint8_t* pData = SoundPointerArgument(ppArgs, nArgCount, 0, &nCovered);
    const uint32_t nBytes = SoundArgUint32(ppArgs, nArgCount, 1);
    if (pData == nullptr || nBytes > nCovered) {
        return odNewInteger(pContext, 0);
    }
    return odNewInteger(pContext, static_cast<int64_t>(pPlayer->Write(pData, nBytes)));
}

// The flags keep all 64 bits, unlike the byte counts, which are cut to 32.
ODObject* SoundPlay(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    SOUND_THIS();
    const auto nFlags = static_cast<uint64_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    return odNewBoolean(pContext, pPlayer->Play(nFlags) == 0);
}

ODObject* SoundStop(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SOUND_THIS();
    return odNewBoolean(pContext, pPlayer->Stop() == 0);
}

ODObject* SoundPause(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SOUND_THIS();
    return odNewBoolean(pContext, pPlayer->Pause() == 0);
}

ODObject* SoundRestart(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SOUND_THIS();
    return odNewBoolean(pContext, pPlayer->Restart() == 0);
}

// The last argument demands a real ODArray. AudioGetVolume passes false and takes any value with
// elements, so the two players differ in which arguments give false.
ODObject* SoundGetVolumeNative(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    SOUND_THIS();
    return SoundGetVolume(pContext, pPlayer, ppArgs, nArgCount, true);
}

ODObject* SoundSetVolumeNative(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    SOUND_THIS();
    return SoundSetVolume(pContext, pPlayer, ppArgs, nArgCount, true);
}

ODObject* SoundIsPlaying(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SOUND_THIS();
    return odNewBoolean(pContext, pPlayer->IsPlaying());
}

ODObject* SoundIsPaused(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    SOUND_THIS();
    return odNewBoolean(pContext, pPlayer->IsPaused());
}

ODObject* SoundGetPlayingPosition(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                  int32_t) {
    SOUND_THIS();
    return odNewInteger(pContext, pPlayer->GetPlayingPosition());
}

ODObject* SoundSeekPosition(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    SOUND_THIS();
    return odNewBoolean(pContext,
                        pPlayer->SeekPosition(odArgInteger(ppArgs, nArgCount, 0, 0)) == 0);
}

// Switches the engine over first and adjusts the references afterwards. The player object must
// hold a reference to its listener, because the engine is given only a plain pointer and the
// script may drop its own.
ODObject* SoundSetListener(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    SOUND_THIS();
    auto* pObject = vslDynamicCast<ODNativeObject>(pThis->Dereference());
    // Looked up before the new listener is added, since a later search could find the new one and
    // lead to the wrong reference being removed.
    ODObject* pPrevious = pObject != nullptr ? pObject->FindKeptSoundListener() : nullptr;
    ODObject* pArgument = odArgument(ppArgs, nArgCount, 0);
    // An argument of another type counts as null, so passing null or an unrelated object both
    // remove the listener.
    auto* pListener =
        pArgument != nullptr ? vslDynamicCast<ODSoundPlayerClass::Listener>(pArgument) : nullptr;
    if (pListener != nullptr) {
        // The cast selects the engine-interface part of the Listener object, whose address can
        // differ from that of its script-object part.
        pPlayer->SetListener(static_cast<MGLSoundPlayerListener*>(pListener));
        if (pObject != nullptr) {
            pObject->AddReference(pListener);
        }
    } else {
        pPlayer->SetListener(nullptr);
    }
    // The engine calls the previous listener no more: it may go now.
    if (pPrevious != nullptr && pObject != nullptr) {
        pObject->RemoveReference(pPrevious);
    }
    return nullptr;
}

#undef SOUND_THIS

// --- SoundPlayer.Format ---

#define FORMAT_THIS()                                                            \
    ODObject* pFormatObject = pThis != nullptr ? pThis->Dereference() : nullptr; \
    if (pFormatObject == nullptr) {                                              \
        return odNewInteger(pContext, 0);                                        \
    }                                                                            \
    const MGLSoundFormat format =                                                \
        ODSoundPlayerClass::FormatClass::ReadFormat(pContext, pFormatObject);    \
    const int64_t nArgument = odArgInteger(ppArgs, nArgCount, 0, 0);

// FORMAT_THIS reads the four members anew on each call, so the result follows changes the script
// has made to them. It also defines format and nArgument, and it returns 0 when there is no object
// to read from.
ODObject* FormatSamplesToBytes(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    FORMAT_THIS();
    return odNewInteger(pContext,
                        ODSoundPlayerClass::FormatClass::SamplesToBytes(format, nArgument));
}

ODObject* FormatBytesToSamples(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    FORMAT_THIS();
    return odNewInteger(pContext,
                        ODSoundPlayerClass::FormatClass::BytesToSamples(format, nArgument));
}

// The argument defaults to 0, which gives 0 for any frequency, including 0.
ODObject* FormatSamplesToMilliSec(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                  int32_t nArgCount) {
    FORMAT_THIS();
    return odNewInteger(pContext,
                        ODSoundPlayerClass::FormatClass::SamplesToMilliSec(format, nArgument));
}

ODObject* FormatMilliSecToSamples(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                  int32_t nArgCount) {
    FORMAT_THIS();
    return odNewInteger(pContext,
                        ODSoundPlayerClass::FormatClass::MilliSecToSamples(format, nArgument));
}

#undef FORMAT_THIS

// --- AudioPlayer ---

#define AUDIO_THIS()                                                          \
    MGLAudioPlayer* pPlayer = ODAudioPlayerClass::CheckThis(pContext, pThis); \
    if (pPlayer == nullptr) {                                                 \
        return nullptr;                                                       \
    }

// Works like SoundInit but attaches the MGLAudioPlayer that CheckThis of this class looks for.
ODObject* AudioInit(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, kAudioPlayerName);
    if (pObject != nullptr) {
        odAttachOwned(pObject, new MGLAudioPlayer);
    }
    return nullptr;
}

// A path that cannot be opened is reported for diagnosis and also returned as false, so the script
// goes on running and decides itself what to do.
ODObject* AudioOpen(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    AUDIO_THIS();
    SSystem::SString strPath;
    odArgString(ppArgs, nArgCount, 0, strPath);
    const auto nFlags = static_cast<uint64_t>(odArgInteger(ppArgs, nArgCount, 1, 0));
    // Replaces a null text with an empty one, because the same pointer goes to both Open and the
    // failure report.
    const char16_t* pwszPath = strPath.GetText() != nullptr ? strPath.GetText() : u"";
    if (pPlayer->Open(pwszPath, nFlags, nullptr) != 0) {
        odReportLoadFailure(pContext, "AudioPlayer.open", pwszPath, "no sound decoder plays it");
        return odNewBoolean(pContext, false);
    }
    return odNewBoolean(pContext, true);
}

// Plays from a file object the script already has. An argument without a native file interface
// gives false before the engine or the failure report is involved.
ODObject* AudioCreate(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                      int32_t nArgCount) {
    AUDIO_THIS();
    ODObject* pFileObject = odArgument(ppArgs, nArgCount, 0);
    auto* pFile = odGetNative<SSystem::SFileInterface>(pFileObject);
    if (pFile == nullptr) {
        return odNewBoolean(pContext, false);
    }
    const auto nFlags = static_cast<uint64_t>(odArgInteger(ppArgs, nArgCount, 1, 0));
    const bool bOk = pPlayer->Open(pFile, false, nFlags) == 0;
    // The reference is added only on success: a player that failed to open does not read from the
    // file, so it has no reason to keep it alive.
    if (!bOk) {
        odReportStreamLoadFailure(pContext, "AudioPlayer.create", "no sound decoder plays it");
    } else {
        // The file object lives at least as long as this player object.
        if (auto* pObject = vslDynamicCast<ODNativeObject>(pThis->Dereference())) {
            pObject->AddReference(pFileObject);
        }
    }
    return odNewBoolean(pContext, bOk);
}

// Until odAttachOwned has run, this function owns the clone, which is why both paths that cannot
// attach it delete it. The script receives a separate AudioPlayer object for it.
ODObject* AudioClonePlayer(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    AUDIO_THIS();
    MGLAudioPlayerInterface* pClone = pPlayer->ClonePlayer();
    if (pClone == nullptr) {
        return nullptr;
    }
    // The wrapper is made after the engine clone, so a player that cannot be cloned leaves no
    // unused script object behind.
    ODObject* pNew = pContext->NewObject(kAudioPlayerName);
    if (pNew == nullptr) {
        delete pClone;
        return nullptr;
    }
    // Only a native object can take the clone. Otherwise the clone is deleted and the new object
    // is still returned, without this engine player attached to it.
    auto* pObject = vslDynamicCast<ODNativeObject>(pNew->Dereference());
    if (pObject != nullptr) {
        odAttachOwned(pObject, pClone);
    } else {
        delete pClone;
    }
    return pNew;
}

ODObject* AudioClose(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    AUDIO_THIS();
    return odNewBoolean(pContext, pPlayer->Close() == 0);
}

ODObject* AudioPlay(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                    int32_t nArgCount) {
    AUDIO_THIS();
    const auto nFlags = static_cast<uint64_t>(odArgInteger(ppArgs, nArgCount, 0, 0));
    return odNewBoolean(pContext, pPlayer->Play(nFlags) == 0);
}

ODObject* AudioStop(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    AUDIO_THIS();
    return odNewBoolean(pContext, pPlayer->Stop() == 0);
}

// The defaults of true, -1 and -1 repeat those in the parameter text in kAudioMethods, so a call
// without arguments turns looping on with -1 for both ends.
ODObject* AudioSetLoop(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                       int32_t nArgCount) {
    AUDIO_THIS();
    const bool bLoop = odArgBoolean(ppArgs, nArgCount, 0, true);
    const int64_t nStart = odArgInteger(ppArgs, nArgCount, 1, -1);
    const int64_t nEnd = odArgInteger(ppArgs, nArgCount, 2, -1);
    return odNewBoolean(pContext, pPlayer->SetLoop(bLoop, nStart, nEnd) == 0);
}

ODObject* AudioPause(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    AUDIO_THIS();
    return odNewBoolean(pContext, pPlayer->Pause() == 0);
}

ODObject* AudioRestart(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    AUDIO_THIS();
    return odNewBoolean(pContext, pPlayer->Restart() == 0);
}

ODObject* AudioGetVolume(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    AUDIO_THIS();
    return SoundGetVolume(pContext, pPlayer, ppArgs, nArgCount, false);
}

ODObject* AudioSetVolume(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                         int32_t nArgCount) {
    AUDIO_THIS();
    return SoundSetVolume(pContext, pPlayer, ppArgs, nArgCount, false);
}

ODObject* AudioIsPlaying(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    AUDIO_THIS();
    return odNewBoolean(pContext, pPlayer->IsPlaying());
}

ODObject* AudioIsPaused(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    AUDIO_THIS();
    return odNewBoolean(pContext, pPlayer->IsPaused());
}

ODObject* AudioGetSampleFrequency(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                  int32_t) {
    AUDIO_THIS();
    return odNewInteger(pContext, static_cast<int64_t>(pPlayer->GetSampleFrequency()));
}

ODObject* AudioGetTotalLength(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    AUDIO_THIS();
    return odNewInteger(pContext, pPlayer->GetTotalLength());
}

ODObject* AudioGetPosition(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    AUDIO_THIS();
    return odNewInteger(pContext, pPlayer->GetPosition());
}

// The script method is declared without a return value, so the engine's result is dropped and a
// failed seek is not reported.
ODObject* AudioSeekPosition(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                            int32_t nArgCount) {
    AUDIO_THIS();
    pPlayer->SeekPosition(odArgInteger(ppArgs, nArgCount, 0, 0));
    return nullptr;
}

// Reads the target volumes as SoundSetVolume does. With no array or no memory it returns without
// starting a fade, and the script is not told. A missing duration is passed as 0.
ODObject* AudioBeginFadeVolume(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    AUDIO_THIS();
    uint32_t n = 0;
    ODObject* pArray = SoundVolumeArray(ppArgs, nArgCount, false, &n);
    if (pArray == nullptr) {
        return nullptr;
    }
    float* pVolumes = SoundReadVolumes(pContext, pArray, n);
    if (pVolumes == nullptr) {
        return nullptr;
    }
    pPlayer->BeginFadeVolume(n != 0 ? pVolumes : nullptr, n, SoundArgUint32(ppArgs, nArgCount, 2));
    // The targets are freed while the fade may still be running, so the engine has to take its own
    // copy during BeginFadeVolume.
    delete[] pVolumes;
    return nullptr;
}

// There is no separate fading flag: a fade counts as running for as long as the engine reports a
// duration other than 0.
ODObject* AudioIsVolumeFading(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    AUDIO_THIS();
    return odNewBoolean(pContext, pPlayer->GetFadeDuration() != 0);
}

ODObject* AudioCancelFadeVolume(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    AUDIO_THIS();
    pPlayer->CancelFadeVolume();
    return nullptr;
}

ODObject* AudioFlushFadeVolume(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    AUDIO_THIS();
    pPlayer->FlushFadeVolume();
    return nullptr;
}

ODObject* AudioGetVolumeLineMask(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    AUDIO_THIS();
    return odNewInteger(pContext, static_cast<int64_t>(pPlayer->GetLineMask()));
}

ODObject* AudioSetVolumeLineMask(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    AUDIO_THIS();
    pPlayer->SetLineMask(SoundArgUint32(ppArgs, nArgCount, 0) | 3u);
    // A changed mask alters which line volumes apply, so the volume is applied again right away;
    // the other two mask methods do the same.
    pPlayer->ApplyVolume();
    return nullptr;
}

ODObject* AudioSetVolumeLine(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    AUDIO_THIS();
    const uint32_t nLine = SoundArgUint32(ppArgs, nArgCount, 0) & 31u;
    pPlayer->SetLineMask(pPlayer->GetLineMask() | (1u << nLine));
    pPlayer->ApplyVolume();
    return nullptr;
}

ODObject* AudioResetVolumeLine(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    AUDIO_THIS();
    const uint32_t nLine = SoundArgUint32(ppArgs, nArgCount, 0) & 31u;
    pPlayer->SetLineMask((pPlayer->GetLineMask() & ~(1u << nLine)) | 3u);
    pPlayer->ApplyVolume();
    return nullptr;
}

#undef AUDIO_THIS

// Static for scripts: line volumes belong to MGLAudioPlayer as a whole, so no "this" is looked at.
// A line number outside the range is ignored here, and is not wrapped as in AudioSetVolumeLine; -1
// arrives as 4294967295 and is ignored too.
ODObject* AudioSetLineVolume(ODContext*, void*, ODObject*, ODObject** ppArgs, int32_t nArgCount) {
    const uint32_t nLine = SoundArgUint32(ppArgs, nArgCount, 0);
    if (nLine < MGLAudioPlayer::lineCount) {
        MGLAudioPlayer::SetLineVolume(nLine,
                                      static_cast<float>(odArgNumber(ppArgs, nArgCount, 1, 0.0)));
        // Storing the volume comes first, so that this call works with the new value.
        MGLAudioPlayer::ApplyLineVolumes();
    }
    return nullptr;
}

// A line out of range reads as 1.0 and raises no error, so a script cannot tell an unknown line
// from one whose volume is 1.0.
ODObject* AudioGetLineVolume(ODContext* pContext, void*, ODObject*, ODObject** ppArgs,
                             int32_t nArgCount) {
    const uint32_t nLine = SoundArgUint32(ppArgs, nArgCount, 0);
    return odNewNumber(pContext, nLine < MGLAudioPlayer::lineCount
                                     ? static_cast<double>(MGLAudioPlayer::GetLineVolume(nLine))
                                     : 1.0);
}

// --- tables ---

constexpr ODNestedClassEntry kSoundNested[] = {
    {u"Format",
     [](ODClass* pClassOfClass, const char16_t* pwszName) -> ODClass* {
         return new ODSoundPlayerClass::FormatClass(pClassOfClass, pwszName);
     }},
    {u"Listener",
     [](ODClass* pClassOfClass, const char16_t* pwszName) -> ODClass* {
         return new ODSoundPlayerClass::ListenerClass(pClassOfClass, pwszName);
     }},
};

constexpr ODIntegerConstantEntry kSoundConstants[] = {{u"formatSoundLinearPCM", 0}};

// "<init>" is the constructor, and a null return type marks a method that returns nothing. The
// defaults in the parameter texts have to agree with those in the functions.
constexpr ODNativeMethodEntry kSoundMethods[] = {
    {u"<init>", nullptr, u"", &SoundInit, kODMethodPlain},
    {u"open", u"boolean", u"SoundPlayer.Format fmt", &SoundOpen, kODMethodPlain},
    {u"close", u"boolean", u"", &SoundClose, kODMethodPlain},
    {u"writeStatic", u"boolean", u"Uint8Pointer ptrSound, int nBytes", &SoundWriteStatic,
     kODMethodPlain},
    {u"prepareStream", u"boolean", u"int nBytes = 0", &SoundPrepareStream, kODMethodPlain},
    {u"write", u"int", u"Uint8Pointer ptrSound, int nBytes", &SoundWrite, kODMethodPlain},
    {u"play", u"boolean", u"long nFlags = 0", &SoundPlay, kODMethodPlain},
    {u"stop", u"boolean", u"", &SoundStop, kODMethodPlain},
    {u"pause", u"boolean", u"", &SoundPause, kODMethodPlain},
    {u"restart", u"boolean", u"", &SoundRestart, kODMethodPlain},
    {u"getVolume", u"boolean", u"float[] volumes, int nChannels", &SoundGetVolumeNative,
     kODMethodConst},
    {u"setVolume", u"boolean", u"float[] volumes, int nChannels", &SoundSetVolumeNative,
     kODMethodPlain},
    {u"isPlaying", u"boolean", u"", &SoundIsPlaying, kODMethodConst},
    {u"isPaused", u"boolean", u"", &SoundIsPaused, kODMethodConst},
    {u"getPlayingPosition", u"long", u"", &SoundGetPlayingPosition, kODMethodConst},
    {u"seekPosition", u"boolean", u"long nPos", &SoundSeekPosition, kODMethodPlain},
    {u"setListener", nullptr, u"SoundPlayer.Listener listener", &SoundSetListener, kODMethodPlain},
};

constexpr ODNativeMethodEntry kFormatMethods[] = {
    {u"samplesToBytes", u"long", u"long samples", &FormatSamplesToBytes, kODMethodPlain},
    {u"bytesToSamples", u"long", u"long bytes", &FormatBytesToSamples, kODMethodPlain},
    {u"samplesToMilliSec", u"long", u"long samples", &FormatSamplesToMilliSec, kODMethodPlain},
    {u"milliSecToSamples", u"long", u"long millisec", &FormatMilliSecToSamples, kODMethodPlain},
};

// onStream has no native function: the entry declares the method so that script listeners can
// supply a body. Its name must match the one OnStream dispatches.
constexpr ODNativeMethodEntry kListenerMethods[] = {
    {u"onStream", nullptr, u"SoundPlayer player", nullptr, kODMethodPlain},
};

// Line constants are bit positions in the line mask as well as indexes for the line volumes:
// lineTotal and lineTotal2nd are bits 0 and 1, which together make the 3 that the mask methods
// force on. lineCount is one past the highest line, 31.
constexpr ODIntegerConstantEntry kAudioConstants[] = {
    {u"modeOpenAuto", 0},        {u"modeOpenStatic", 1},
    {u"modeOpenAutoStatic", 2},  {u"modeOpenDynamicOnMemory", 3},
    {u"modeOpenDynamicRead", 4}, {u"modeOpenMask", 255},
    {u"lineTotal", 0},           {u"lineTotal2nd", 1},
    {u"lineComposition", 2},     {u"lineSystem", 3},
    {u"lineMusic", 4},           {u"lineSound", 5},
    {u"lineVoice", 6},           {u"lineUserFirst", 7},
    {u"lineCount", 32},
};

// setLineVolume and getLineVolume are absent here because they are static; DefineMembers adds them
// separately.
constexpr ODNativeMethodEntry kAudioMethods[] = {
    {u"<init>", nullptr, u"", &AudioInit, kODMethodPlain},
    {u"open", u"boolean", u"String path, long nFlags = 0", &AudioOpen, kODMethodPlain},
    {u"create", u"boolean", u"RandomAccessFile file, long nFlags = 0", &AudioCreate,
     kODMethodPlain},
    {u"clonePlayer", u"AudioPlayer", u"", &AudioClonePlayer, kODMethodPlain},
    {u"close", u"boolean", u"", &AudioClose, kODMethodPlain},
    {u"play", u"boolean", u"long nFlags = 0", &AudioPlay, kODMethodPlain},
    {u"stop", u"boolean", u"", &AudioStop, kODMethodPlain},
    {u"setLoop", u"boolean", u"boolean flagLoop = true, long nStart = -1, long nEnd = -1",
     &AudioSetLoop, kODMethodPlain},
    {u"pause", u"boolean", u"", &AudioPause, kODMethodPlain},
    {u"restart", u"boolean", u"", &AudioRestart, kODMethodPlain},
    {u"getVolume", u"boolean", u"float[] pVolumes, int nChannels", &AudioGetVolume, kODMethodPlain},
    {u"setVolume", u"boolean", u"float[] pVolumes, int nChannels", &AudioSetVolume, kODMethodPlain},
    {u"isPlaying", u"boolean", u"", &AudioIsPlaying, kODMethodPlain},
    {u"isPaused", u"boolean", u"", &AudioIsPaused, kODMethodPlain},
    {u"getSampleFrequency", u"int", u"", &AudioGetSampleFrequency, kODMethodPlain},
    {u"getTotalLength", u"long", u"", &AudioGetTotalLength, kODMethodPlain},
    {u"getPosition", u"long", u"", &AudioGetPosition, kODMethodPlain},
    {u"seekPosition", nullptr, u"long nPos", &AudioSeekPosition, kODMethodPlain},
    {u"beginFadeVolume", nullptr, u"float[] pVolumes, int nChannels, int msecDuration",
     &AudioBeginFadeVolume, kODMethodPlain},
    {u"isVolumeFading", u"boolean", u"", &AudioIsVolumeFading, kODMethodConst},
    {u"cancelFadeVolume", nullptr, u"", &AudioCancelFadeVolume, kODMethodPlain},
    {u"flushFadeVolume", nullptr, u"", &AudioFlushFadeVolume, kODMethodPlain},
    {u"getVolumeLineMask", u"long", u"", &AudioGetVolumeLineMask, kODMethodConst},
    {u"setVolumeLineMask", nullptr, u"long maskLines", &AudioSetVolumeLineMask, kODMethodPlain},
    {u"setVolumeLine", nullptr, u"int iLine", &AudioSetVolumeLine, kODMethodPlain},
    {u"resetVolumeLine", nullptr, u"int iLine", &AudioResetVolumeLine, kODMethodPlain},
};

// The arguments of onStream: the player, borrowed.
class SoundStreamArguments : public ODEventArguments {
public:
    // Stores just the pointer, so the player has to outlive this object. OnStream meets that by
    // keeping the object on its stack while the engine's call is in progress.
    explicit SoundStreamArguments(MGLSoundPlayerInterface* pPlayer) : m_pPlayer(pPlayer) {}
    // Creates the wrapper when the arguments are asked for. The count is 1 even if no wrapper
    // could be made; the script then receives null as the player.
    int32_t Build(ODContext* pContext, ODObject** ppArgs) override {
        ppArgs[0] = ODSoundPlayerClass::NewBorrowedPlayer(pContext, m_pPlayer);
        return 1;
    }

private:
    MGLSoundPlayerInterface* m_pPlayer;
};

// Takes the caller's reference to the new prototype and releases the old one last, so that
// m_pPrototype is valid throughout.
void SoundReplacePrototype(ODClass* pClass, ODContext* pContext, ODObject* pPrototype) {
    ODObject* pOld = pClass->m_pPrototype;
    pClass->m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
}

}  // namespace

// --- ODSoundPlayerObject ---

ODSoundPlayerObject::ODSoundPlayerObject(SSystem::SObject* pNative, ODClass* pClass)
    : ODNativeObject(pNative, pClass) {}

// Runs before the base destructor, while the native player and the kept references can still be
// reached.
ODSoundPlayerObject::~ODSoundPlayerObject() {
    ClearEngineListener();
}

// The listener is detached first, because the base Reset may drop both the engine player and the
// references that ClearEngineListener has to look up.
void ODSoundPlayerObject::Reset(ODContext* pContext) {
    ClearEngineListener();
    ODNativeObject::Reset(pContext);
}

void ODSoundPlayerObject::ClearEngineListener() {
    // The listener it keeps would otherwise go while the engine may still
    // call it.
    if (FindKeptSoundListener() != nullptr) {
        if (auto* pPlayer = vslDynamicCast<MGLSoundPlayerInterface>(GetNativeObject())) {
            pPlayer->SetListener(nullptr);
        }
    }
}

// Copies keep the members a script class derived from SoundPlayer declared,
// and share the engine player.
ODObject* ODSoundPlayerObject::Clone(ODContext* pContext) {
    // Clone and Duplicate differ only in the flag given to CopyWith.
    return CopyWith(pContext, true);
}

ODObject* ODSoundPlayerObject::Duplicate(ODContext* pContext) {
    return CopyWith(pContext, false);
}

// The copy starts without a native object and then receives this one's m_native, so both lead to
// the same engine player and a stop or close through one affects the other. m_pClass is passed on
// so that a copy of a derived script class keeps its class.
ODGenericObject* ODSoundPlayerObject::NewEmptyCopy(ODContext*) {
    auto* pCopy = new ODSoundPlayerObject(nullptr, m_pClass);
    pCopy->m_native = m_native;
    return pCopy;
}

// --- SoundPlayer.Format ---

ODSoundPlayerClass::FormatClass::FormatClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODSoundPlayerClass::FormatClass::~FormatClass() = default;

// The four names must match those in ReadFormat and WriteFormat. All start at 0, and the
// conversion methods give 0 for such a format.
void ODSoundPlayerClass::FormatClass::DefineMembers(ODContext* pContext) {
    auto* pPrototype = new ODGenericObject(this);
    pPrototype->DefineMemberInteger(pContext, u"format", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"frequency", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"channels", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"bitsPerSample", 0, 0);
    pContext->ClearException();
    SoundReplacePrototype(this, pContext, pPrototype);
    ODClassDeclaration declaration;
    declaration.methods = kFormatMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

// Returns a record by value with no tie to the script object. A member that is missing or not
// integral becomes 0, and a null object gives format code 0; neither raises an error, so it is up
// to the user of the record to reject it.
MGLSoundFormat ODSoundPlayerClass::FormatClass::ReadFormat(ODContext* pContext, ODObject* pObject) {
    MGLSoundFormat format;
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        format.format = 0;
        return format;
    }
    format.format = SoundFormatMember(pContext, pTarget, u"format");
    format.frequency = SoundFormatMember(pContext, pTarget, u"frequency");
    format.channels = SoundFormatMember(pContext, pTarget, u"channels");
    format.bitsPerSample = SoundFormatMember(pContext, pTarget, u"bitsPerSample");
    return format;
}

// The 32-bit fields are widened without a sign, so 4294967295 is written as that positive number;
// ReadFormat cuts it back to the same 32 bits. A null object is ignored.
void ODSoundPlayerClass::FormatClass::WriteFormat(ODContext* pContext, const MGLSoundFormat& format,
                                                  ODObject* pObject) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return;
    }
    pTarget->SetMemberInteger(pContext, u"format", static_cast<int64_t>(format.format));
    pTarget->SetMemberInteger(pContext, u"frequency", static_cast<int64_t>(format.frequency));
    pTarget->SetMemberInteger(pContext, u"channels", static_cast<int64_t>(format.channels));
    pTarget->SetMemberInteger(pContext, u"bitsPerSample",
                              static_cast<int64_t>(format.bitsPerSample));
}

// 1024 samples of 2 channels at 16 bits give 32768 bits, and so 4096 bytes. The multiplication is
// unsigned so that very large or negative input wraps in a defined way.
int64_t ODSoundPlayerClass::FormatClass::SamplesToBytes(const MGLSoundFormat& format,
                                                        int64_t nSamples) {
    const uint64_t n = static_cast<uint64_t>(nSamples) * SoundSigned(format.channels) *
                       SoundSigned(format.bitsPerSample);
    // The shift works on the signed value and so rounds down, not towards zero: 3 samples of 4
    // bits are 12 bits and give 1 byte, while -1 sample of 4 bits gives -1. MediaSamplesFit rounds
    // up instead, so the two can differ by a byte.
    return static_cast<int64_t>(n) >> 3;
}

// 4096 bytes are 32768 bits, and divided by 2 * 16 they give 1024 samples. An incomplete sample is
// cut off, so 4097 bytes also give 1024. With 0 channels or bits SoundDivide returns 0.
int64_t ODSoundPlayerClass::FormatClass::BytesToSamples(const MGLSoundFormat& format,
                                                        int64_t nBytes) {
    const uint64_t nDivisor = SoundSigned(format.channels) * SoundSigned(format.bitsPerSample);
    return SoundDivide(static_cast<uint64_t>(nBytes) << 3, static_cast<int64_t>(nDivisor));
}

// Multiplies before dividing to keep precision: 22050 samples at 44100 give 22050000 / 44100 =
// 500. A frequency of 0 gives 0.
int64_t ODSoundPlayerClass::FormatClass::SamplesToMilliSec(const MGLSoundFormat& format,
                                                           int64_t nSamples) {
    return SoundDivide(static_cast<uint64_t>(nSamples) * 1000u,
                       static_cast<int64_t>(SoundSigned(format.frequency)));
}

// 10 ms at 44100 give 441000 / 1000 = 441 samples; 1 ms gives 44, as the fraction is cut off.
// Converting there and back can therefore lose a little.
int64_t ODSoundPlayerClass::FormatClass::MilliSecToSamples(const MGLSoundFormat& format,
                                                           int64_t nMilliSec) {
    return SoundDivide(static_cast<uint64_t>(nMilliSec) * SoundSigned(format.frequency), 1000);
}

// --- SoundPlayer.Listener ---

ODSoundPlayerClass::Listener::Listener(ODVirtualMachine* pVM, ODClass* pClass)
    : ODEventAdaptor(pVM, pClass) {}

ODSoundPlayerClass::Listener::~Listener() = default;

// Called by the engine, not by scripts. The arguments live on this stack frame, so Dispatch must
// have finished with them when it returns.
void ODSoundPlayerClass::Listener::OnStream(MGLSoundPlayerInterface* pPlayer) {
    SoundStreamArguments arguments(pPlayer);
    Dispatch(u"onStream", arguments);
}

// Makes an adaptor of this same type, which SoundSetListener needs: its cast accepts nothing but a
// Listener.
ODEventAdaptor* ODSoundPlayerClass::Listener::NewAdaptor(ODVirtualMachine* pVM, ODClass* pClass) {
    return new Listener(pVM, pClass);
}

ODSoundPlayerClass::ListenerClass::ListenerClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODSoundPlayerClass::ListenerClass::~ListenerClass() = default;

// The prototype is itself a Listener, not a generic object, so the native type is present from the
// start. It needs the virtual machine because the adaptor dispatches engine calls into scripts.
void ODSoundPlayerClass::ListenerClass::DefineMembers(ODContext* pContext) {
    SoundReplacePrototype(this, pContext, new Listener(pContext->GetVirtualMachine(), this));
    // Tells ODNativeObject which runtime class is the sound listener. Setting and clearing
    // listeners here both depend on its FindKeptSoundListener, so this belongs to defining the
    // class.
    ODNativeObject::SetSoundListenerClass(&Listener::m_RuntimeClass);
    ODClassDeclaration declaration;
    declaration.methods = kListenerMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

// --- SoundPlayer ---

ODSoundPlayerClass::ODSoundPlayerClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODSoundPlayerClass::~ODSoundPlayerClass() = default;

// The prototype is an ODSoundPlayerObject without an engine player; SoundInit attaches one when a
// script constructs an object. The nested entries bring in Format and Listener, which the method
// signatures mention.
void ODSoundPlayerClass::DefineMembers(ODContext* pContext) {
    SoundReplacePrototype(this, pContext, new ODSoundPlayerObject(nullptr, this));
    ODClassDeclaration declaration;
    declaration.nested = kSoundNested;
    declaration.integers = kSoundConstants;
    declaration.methods = kSoundMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

// Asks for the interface and not for MGLSoundPlayer, so that it also accepts the borrowed players
// handed to onStream, whatever their concrete type.
MGLSoundPlayerInterface* ODSoundPlayerClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLSoundPlayerInterface>(pContext, pThis, kSoundPlayerName);
}

// Wraps a player that the engine owns: the script object refers to it but does not delete it. The
// result is null without a context, a player or the registered class. Each call makes a new
// object, so scripts should not expect the one they created.
ODObject* ODSoundPlayerClass::NewBorrowedPlayer(ODContext* pContext,
                                                MGLSoundPlayerInterface* pPlayer) {
    ODClass* pClass = pContext != nullptr ? pContext->FindClass(kSoundPlayerName) : nullptr;
    if (pPlayer == nullptr || pClass == nullptr) {
        return nullptr;
    }
    auto* pObject = new ODSoundPlayerObject(nullptr, pClass);
    odAttachBorrowed(pObject, pPlayer);
    return pObject;
}

// --- AudioPlayer ---

ODAudioPlayerClass::ODAudioPlayerClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODAudioPlayerClass::~ODAudioPlayerClass() = default;

// The instance methods come from the table, while the two line-volume functions are added one by
// one afterwards as static functions, since they work without a player object.
void ODAudioPlayerClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.integers = kAudioConstants;
    declaration.methods = kAudioMethods;
    odDeclareClassMembers(this, pContext, declaration);
    SSystem::SParserErrorTracer tracer;
    DefineNativeStaticFunction(pContext, &tracer, u"setLineVolume", nullptr,
                               u"int iLine, double volume", nullptr, &AudioSetLineVolume, nullptr);
    DefineNativeStaticFunction(pContext, &tracer, u"getLineVolume", u"double", u"int iLine",
                               nullptr, &AudioGetLineVolume, nullptr);
}

// Asks for MGLAudioPlayer itself and not its interface, because the methods also use calls such as
// SetLineMask and ApplyVolume on it.
MGLAudioPlayer* ODAudioPlayerClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLAudioPlayer>(pContext, pThis, kAudioPlayerName);
}

}  // namespace Ondrel
