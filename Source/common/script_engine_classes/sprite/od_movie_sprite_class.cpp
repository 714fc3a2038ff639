// "MovieSprite".
#include "common/script_engine_classes/sprite/od_movie_sprite_class.h"

#include <cstdint>
#include <new>
#include <vector>

#include "common/media/audio/mgl_audio_player.h"
#include "common/media/audio/mgl_media_player_interface.h"
#include "common/script/od_array.h"
#include "common/script/od_context.h"
#include "common/script/od_native_object.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_classes/system/od_random_access_file_class.h"
#include "common/script_engine_classes/od_debug_report.h"

// Exposes the movie-playing sprite to scripts as thin native functions over MGLSpriteMovie. The
// constructor attaches a new sprite to the script object; the other natives first recover it
// through CheckThis and return null when that fails. Arguments are read with fallbacks for missing
// ones, and where the sprite answers with a status, zero becomes script true. Volumes travel
// through a temporary float buffer whose size is limited by the script's array. The tables near
// the end tie script signatures to these functions, and DefineMembers hands them to the class
// binding.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODMovieSpriteClass, "Ondrel::ODMovieSpriteClass", Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLSpriteMovie;
using SSystem::SString;

namespace {

constexpr const char16_t* kMovieName = u"MovieSprite";

// Fixes the parameter names that MOVIE_THIS and the argument helpers rely on, so the natives share
// one signature that fits the method table.
#define MOVIE_NATIVE(NAME)                                                       \
    ODObject* NAME(ODContext* pContext, void*, [[maybe_unused]] ODObject* pThis, \
                   [[maybe_unused]] ODObject** ppArgs, [[maybe_unused]] int32_t nArgCount)

// Declares pMovie in the calling function and may return from it, so it has to stand at function
// level before the first use of pMovie. The plain null return is enough because CheckThis has
// already raised the script error.
#define MOVIE_THIS                                                           \
    MGLSpriteMovie* pMovie = ODMovieSpriteClass::CheckThis(pContext, pThis); \
    if (pMovie == nullptr) {                                                 \
        return nullptr;                                                      \
    }

MOVIE_NATIVE(MovieConstruct) {
    // CheckThis cannot be used here, as the object has no sprite until odAttachOwned hands it one
    // to own.
    if (ODNativeObject* pObject = odCheckConstructorThis(pContext, pThis, kMovieName)) {
        odAttachOwned(pObject, new MGLSpriteMovie);
    }
    return nullptr;
}

MOVIE_NATIVE(MovieOpen) {
    MOVIE_THIS
    SString strPath;
    odArgString(ppArgs, nArgCount, 0, strPath);
    // OpenMovie reports success as 0. A failure is reported under the script's own method name,
    // with the path, and the script gets false.
    if (pMovie->OpenMovie(strPath) != 0) {
        odReportLoadFailure(pContext, "MovieSprite.openMovieFile", strPath.GetText(),
                            "no movie decoder reads it");
        return odNewBoolean(pContext, false);
    }
    return odNewBoolean(pContext, true);
}

MOVIE_NATIVE(MovieClose) {
    MOVIE_THIS
    pMovie->CloseMovie();
    // The answer is true whether or not a movie was open.
    return odNewBoolean(pContext, true);
}

// The flag word goes to the sprite unchanged apart from the cast to unsigned; a call without
// arguments plays with flags 0.
MOVIE_NATIVE(MoviePlay) {
    MOVIE_THIS
    return odNewBoolean(
        pContext,
        pMovie->PlayMovie(static_cast<uint64_t>(odArgInteger(ppArgs, nArgCount, 0, 0))) == 0);
}

MOVIE_NATIVE(MovieStop) {
    MOVIE_THIS
    return odNewBoolean(pContext, pMovie->StopMovie() == 0);
}

// The fallbacks true, -1 and -1 repeat the defaults written in the method table's signature;
// change both together.
MOVIE_NATIVE(MovieSetLoop) {
    MOVIE_THIS
    return odNewBoolean(pContext,
                        pMovie->SetMovieLoop(odArgBoolean(ppArgs, nArgCount, 0, true),
                                             odArgInteger(ppArgs, nArgCount, 1, -1),
                                             odArgInteger(ppArgs, nArgCount, 2, -1)) == 0);
}

MOVIE_NATIVE(MoviePause) {
    MOVIE_THIS
    return odNewBoolean(pContext, pMovie->PauseMovie() == 0);
}

MOVIE_NATIVE(MovieRestart) {
    MOVIE_THIS
    if (pMovie->GetPlayer() == nullptr) {
        // Leaving here keeps UpdateVideoView and RestartMovie from running while there is no
        // player.
        return odNewBoolean(pContext, false);
    }
    // The view is attached anew: the sprite may have moved to another window.
    pMovie->UpdateVideoView();
    return odNewBoolean(pContext, pMovie->RestartMovie() == 0);
}

// The channel count: the argument, cut to the array's length (its declared
// length when it has one, else the elements it holds).
uint32_t MovieChannelCount(ODObject* pArray, ODObject** ppArgs, int32_t nArgCount) {
    // A missing channel argument counts as 0, so nothing is transferred.
    const int64_t nWanted = odArgInteger(ppArgs, nArgCount, 1, 0);
    const int64_t nMax = pArray->GetMaxLength();
    const int64_t nCount = pArray->GetElementCount();
    // A maximum at or above kODArrayDefaultMaxLength means no length was declared, and the element
    // count decides. With nMax 2, nCount 0 and 6 channels wanted, nLength is 2 and the result 2;
    // with nMax at the default instead, nLength and the result are 0.
    const int64_t nLength =
        nMax > nCount && nMax < int64_t{kODArrayDefaultMaxLength} ? nMax : nCount;
    const int64_t n = nWanted < nLength ? nWanted : nLength;
    // Negative requests become 0 before the cast, so -1 cannot turn into a huge unsigned count.
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

ODObject* MovieArrayArgument(ODObject** ppArgs, int32_t nArgCount) {
    ODObject* pArg = odArgument(ppArgs, nArgCount, 0);
    // A missing argument and a script null pointer both come back as nullptr, so callers need one
    // test only.
    return pArg != nullptr && !ODTypedArrayPointer::IsNullValue(pArg) ? pArg : nullptr;
}

MOVIE_NATIVE(MovieGetVolume) {
    MOVIE_THIS
    ODObject* pArray = MovieArrayArgument(ppArgs, nArgCount);
    if (pArray == nullptr) {
        return odNewBoolean(pContext, false);
    }
    const uint32_t n = MovieChannelCount(pArray, ppArgs, nArgCount);
    std::vector<float> volumes;
    try {
        // The spare element keeps the buffer non-empty when n is 0, so data() still points at real
        // storage; the sprite is told n, not n + 1.
        volumes.assign(n + 1, 0.0f);
    } catch (const std::bad_alloc&) {
        return odNewBoolean(pContext, false);
    }
    // Both checks come before the first write, so a failed call leaves the script's array as it
    // was.
    if (pMovie->GetPlayer() == nullptr || pMovie->GetMovieVolume(volumes.data(), n) != 0) {
        return odNewBoolean(pContext, false);
    }
    for (uint32_t i = 0; i < n; ++i) {
        pArray->SetElementNumber(pContext, i, static_cast<double>(volumes[i]));
    }
    return odNewBoolean(pContext, true);
}

MOVIE_NATIVE(MovieSetVolume) {
    MOVIE_THIS
    ODObject* pArray = MovieArrayArgument(ppArgs, nArgCount);
    if (pArray == nullptr) {
        return odNewBoolean(pContext, false);
    }
    const uint32_t n = MovieChannelCount(pArray, ppArgs, nArgCount);
    std::vector<float> volumes;
    try {
        volumes.assign(n + 1, 0.0f);
    } catch (const std::bad_alloc&) {
        return odNewBoolean(pContext, false);
    }
    for (uint32_t i = 0; i < n; ++i) {
        // The element is held until the ReleaseObject below. pValue is reached through it and
        // therefore has to be read before that release.
        ODObject* pElement = pArray->GetElementAt(pContext, i);
        ODObject* pValue = pElement != nullptr ? pElement->Dereference() : nullptr;
        double r = 0;
        // An element that is absent or not numeric leaves the 0.0 from assign in place: with n =
        // 2, an array holding 1.0 and null sends 1.0 and 0.0.
        if (pValue != nullptr && pValue->GetDouble(r)) {
            volumes[i] = static_cast<float>(r);
        }
        pContext->ReleaseObject(pElement);
    }
    // Errors from reading elements are dropped, since those channels already fell back to 0.0. The
    // clear is unconditional, so an error pending on entry goes too.
    pContext->ClearException();
    return odNewBoolean(
        pContext, pMovie->GetPlayer() != nullptr && pMovie->SetMovieVolume(volumes.data(), n) == 0);
}

MOVIE_NATIVE(MovieSetVolumeLine) {
    MOVIE_THIS
    MirelGL::MGLMediaPlayerInterface* pPlayer = pMovie->GetPlayer();
    // The line mask belongs to MGLAudioPlayer, so a player of another kind, or none, makes the
    // call do nothing.
    auto* pAudio =
        pPlayer != nullptr
            ? vslDynamicCast<MirelGL::MGLAudioPlayer>(static_cast<SSystem::SObject*>(pPlayer))
            : nullptr;
    if (pAudio != nullptr) {
        const uint32_t nLine = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 0, 0)) % 32;
        // Bits are only added here; lines chosen by earlier calls stay in the mask. ApplyVolume
        // follows so that it works with the new mask.
        pAudio->SetLineMask(pAudio->GetLineMask() | (1u << nLine));
        pAudio->ApplyVolume();
    }
    return nullptr;
}

MOVIE_NATIVE(MovieIsPlaying) {
    MOVIE_THIS
    return odNewBoolean(pContext, pMovie->IsMoviePlaying());
}

MOVIE_NATIVE(MovieIsPaused) {
    MOVIE_THIS
    return odNewBoolean(pContext, pMovie->IsMoviePaused());
}

MOVIE_NATIVE(MovieGetFrequency) {
    MOVIE_THIS
    return odNewInteger(pContext, pMovie->GetMovieFrequency());
}

MOVIE_NATIVE(MovieGetLength) {
    MOVIE_THIS
    return odNewInteger(pContext, pMovie->GetMovieLength());
}

MOVIE_NATIVE(MovieGetPosition) {
    MOVIE_THIS
    return odNewInteger(pContext, pMovie->GetMoviePosition());
}

MOVIE_NATIVE(MovieSeek) {
    MOVIE_THIS
    pMovie->SeekMovie(odArgInteger(ppArgs, nArgCount, 0, 0));
    return nullptr;
}

MOVIE_NATIVE(MovieGetSize) {
    MOVIE_THIS
    const MirelGL::MGLVideoSize size = pMovie->GetMovieSize();
    ODObject* pSize = pContext->NewObject(u"Size");
    // If no Size object can be created, the script receives null.
    if (pSize != nullptr) {
        pSize->SetMemberInteger(pContext, u"w", size.w);
        pSize->SetMemberInteger(pContext, u"h", size.h);
    }
    return pSize;
}

MOVIE_NATIVE(MovieHasEnded) {
    MOVIE_THIS
    return odNewBoolean(pContext, pMovie->HasEndedOfDuration());
}

MOVIE_NATIVE(MovieResetEnded) {
    MOVIE_THIS
    pMovie->ResetEndOfDuration();
    return nullptr;
}

#undef MOVIE_THIS
#undef MOVIE_NATIVE

constexpr ODIntegerConstantEntry kMovieConstants[] = {
    {u"playDrawDirect", 1},
};

constexpr uint32_t kMvPlain = kODMethodPlain;
constexpr uint32_t kMvConst = kODMethodConst;

// Defaults in the signature strings are repeated as fallbacks inside the natives, for instance
// nFlags = 0 in playMovie, so an edit to one side needs the other.
constexpr ODNativeMethodEntry kMovieMethods[] = {
    {u"<init>", nullptr, u"", &MovieConstruct, kMvPlain},
    {u"openMovieFile", u"boolean", u"String path", &MovieOpen, kMvPlain},
    {u"closeMovieFile", u"boolean", u"", &MovieClose, kMvPlain},
    {u"playMovie", u"boolean", u"long nFlags = 0", &MoviePlay, kMvPlain},
    {u"stopMovie", u"boolean", u"", &MovieStop, kMvPlain},
    {u"setMovieLoop", u"boolean", u"boolean flagLoop = true, long nStart = -1, long nEnd = -1",
     &MovieSetLoop, kMvPlain},
    {u"pauseMovie", u"boolean", u"", &MoviePause, kMvPlain},
    {u"restartMovie", u"boolean", u"", &MovieRestart, kMvPlain},
    {u"getVolume", u"boolean", u"float[] pVolumes, int nChannels", &MovieGetVolume, kMvConst},
    {u"setVolume", u"boolean", u"float[] pVolumes, int nChannels", &MovieSetVolume, kMvPlain},
    {u"setVolumeLine", u"boolean", u"int iLine", &MovieSetVolumeLine, kMvPlain},
    {u"isMoviePlaying", u"boolean", u"", &MovieIsPlaying, kMvConst},
    {u"isMoviePaused", u"boolean", u"", &MovieIsPaused, kMvConst},
    {u"getMovieFrequency", u"int", u"", &MovieGetFrequency, kMvConst},
    {u"getMovieLength", u"long", u"", &MovieGetLength, kMvConst},
    {u"getMoviePosition", u"long", u"", &MovieGetPosition, kMvConst},
    {u"seekMovie", nullptr, u"long nPos", &MovieSeek, kMvPlain},
    {u"getMovieSize", u"Size", u"", &MovieGetSize, kMvConst},
    {u"hasEndedOfDuration", u"boolean", u"", &MovieHasEnded, kMvConst},
    {u"resetEndOfDuration", nullptr, u"", &MovieResetEnded, kMvConst},
};

}  // namespace

ODMovieSpriteClass::ODMovieSpriteClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}

ODMovieSpriteClass::~ODMovieSpriteClass() = default;

// The class derives from the script class "Sprite", which is looked up by name.
void ODMovieSpriteClass::Initialize(ODContext* pContext) {
    odInitializeDerivedClass(this, pContext, u"Sprite");
}

// The native prototype is set before the constants and methods are declared on the class.
void ODMovieSpriteClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.integers = kMovieConstants;
    declaration.methods = kMovieMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

MGLSpriteMovie* ODMovieSpriteClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLSpriteMovie>(pContext, pThis, kMovieName);
}

}  // namespace Ondrel
