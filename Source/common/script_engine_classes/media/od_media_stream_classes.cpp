// "MediaOptionalInfo" and the four media stream classes.
#include "common/script_engine_classes/media/od_media_stream_classes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/image/mgl_image_object.h"
#include "common/script/od_context.h"
#include "common/script/od_generic_object.h"
#include "common/script/od_typed_pointer.h"
#include "common/script_classes/od_class_binding.h"
#include "common/script_engine_classes/media/od_sound_player_class.h"
#include "common/system/s_synchronism.h"

// Lets scripts read and write audio and video streams by putting script classes over engine stream
// objects. A native function first takes its stream from the script object through CheckThis and
// returns null when there is none; it then converts the arguments, calls the stream and, for a
// yes-or-no method, reports an engine result of 0 as true. Optional information crosses between
// script and engine through ReadInfo and WriteInfo. prepareAudio has to succeed before writeAudio
// accepts data, because it stores the format that the buffer check needs in a table shared by the
// output streams.
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODMediaOptionalInfoClass, "Ondrel::ODMediaOptionalInfoClass",
                      Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODAudioInputStreamClass, "Ondrel::ODAudioInputStreamClass",
                      Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODAudioOutputStreamClass, "Ondrel::ODAudioOutputStreamClass",
                      Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODVideoInputStreamClass, "Ondrel::ODVideoInputStreamClass",
                      Ondrel::ODClass)
VSL_IMPLEMENT_DYNAMIC(Ondrel::ODVideoOutputStreamClass, "Ondrel::ODVideoOutputStreamClass",
                      Ondrel::ODClass)

namespace Ondrel {

using MirelGL::MGLAudioInputStream;
using MirelGL::MGLAudioOutputStream;
using MirelGL::MGLImageBufferInfo;
using MirelGL::MGLImageObject;
using MirelGL::MGLMediaOptionalInfo;
using MirelGL::MGLSoundFormat;
using MirelGL::MGLVideoInputStream;
using MirelGL::MGLVideoOutputStream;
using SSystem::SString;

namespace {

// Takes over the caller's reference to pPrototype. The new prototype is stored before the old one
// is released, so that the class never points at a released object, even if the release runs
// further code. A class with no prototype yet has nothing to release.
void MediaReplacePrototype(ODClass* pClass, ODContext* pContext, ODObject* pPrototype) {
    ODObject* pOld = pClass->m_pPrototype;
    pClass->m_pPrototype = pPrototype;
    if (pOld != nullptr) {
        pContext->ReleaseObject(pOld);
    }
}

// The member's integer when it exists and converts.
bool MediaMemberInteger(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                        int64_t* pnValue) {
    // Remembers whether an exception was already waiting. One that this lookup raises is cleared,
    // because a missing member is a normal case here, but one that was there before the call is
    // left for the script to see.
    const bool bPending = pContext->GetException() != nullptr;
    ODObject* pMember = pObject->GetMember(pContext, pwszName);
    if (!bPending && pContext->GetException() != nullptr) {
        pContext->ClearException();
    }
    // The member may be a reference to the real value, so the integer is taken from what it leads
    // to.
    ODObject* pValue = pMember != nullptr ? pMember->Dereference() : nullptr;
    int64_t n = 0;
    const bool bFound = pValue != nullptr && pValue->GetInteger(n);
    // The release comes after GetInteger because pValue may be kept alive by pMember alone.
    pContext->ReleaseObject(pMember);
    if (bFound) {
        *pnValue = n;
    }
    // On false, *pnValue has not been touched. ReadInfo relies on this to pass the address of a
    // record field directly and keep its old value when the member is absent.
    return bFound;
}

// Replaces strText with the member's text. The present text goes in as the default, which is how
// an absent member leaves the field unchanged. The exception handling is the same as in
// MediaMemberInteger.
void MediaMemberText(ODContext* pContext, ODObject* pObject, const char16_t* pwszName,
                     SString& strText) {
    const bool bPending = pContext->GetException() != nullptr;
    // The result goes into a string of its own, since the default argument points into strText;
    // that text has to stay intact until the lookup has finished.
    SString strNew = pObject->GetMemberString(pContext, pwszName, strText.GetText());
    if (!bPending && pContext->GetException() != nullptr) {
        pContext->ClearException();
    }
    strText = strNew;
}

// The address of a usable Uint8Pointer argument and the bytes it covers;
// null (0 bytes) otherwise.
uint8_t* MediaPointerArgument(ODObject** ppArgs, int32_t nArgCount, int32_t i, uint64_t* pnBytes) {
    // Both steps can fail: the argument may be absent or of another type, and a typed pointer may
    // have no data behind it. Callers get a null address with a length of 0 in either case, so the
    // two results never disagree.
    ODObject* pArgument = odArgument(ppArgs, nArgCount, i);
    auto* pPointer =
        pArgument != nullptr ? vslDynamicCast<ODTypedArrayPointer>(pArgument) : nullptr;
    uint8_t* pData = pPointer != nullptr ? pPointer->GetData() : nullptr;
    *pnBytes = pData != nullptr ? pPointer->GetUsableLength() : 0;
    return pData;
}

// An Image.BufferInfo argument: the 40 bytes of a typed pointer with data.
MGLImageBufferInfo* MediaBufferInfoArgument(ODObject** ppArgs, int32_t nArgCount, int32_t i) {
    // The result points into the script's own buffer and is not a copy: what getImageFormat writes
    // through it is at once visible to the script, and prepareVideo reads from it directly. It is
    // valid no longer than that buffer.
    ODObject* pArgument = odArgument(ppArgs, nArgCount, i);
    auto* pPointer =
        pArgument != nullptr ? vslDynamicCast<ODTypedArrayPointer>(pArgument) : nullptr;
    // A shorter buffer is refused, since the engine treats the address as a whole
    // MGLImageBufferInfo and would run past the end.
    if (pPointer == nullptr || pPointer->GetLength() < sizeof(MGLImageBufferInfo)) {
        return nullptr;
    }
    // The window starts at byte 0 of the pointer. Its address is handed on as it comes, so callers
    // test the result for null, which also covers a pointer whose window gives no bytes.
    return reinterpret_cast<MGLImageBufferInfo*>(
        pPointer->GetWindowBytes(0, sizeof(MGLImageBufferInfo)));
}

// Whether nSamples samples of the format fit in nCovered bytes (an unknown
// or empty sample size fits nothing but 0 samples).
bool MediaSamplesFit(const MGLSoundFormat& format, uint32_t nSamples, uint64_t nCovered) {
    // Three factors of 32 bits can give a product of up to 96 bits, which would wrap in 64 bits
    // and make a huge request look small. For 1024 samples of 2 channels at 16 bits the product is
    // 32768 bits.
    const unsigned __int128 nBits =
        static_cast<unsigned __int128>(nSamples) * format.channels * format.bitsPerSample;
    // Without this test, a format with 0 channels or 0 bits would need 0 bytes, and so any number
    // of samples would pass.
    if (nSamples != 0 && nBits == 0) {
        return false;
    }
    // Bits are rounded up to whole bytes: 32768 bits need 4096 bytes, and 3 samples of 1 channel
    // at 4 bits make 12 bits, which need (12 + 7) / 8 = 2 bytes. Rounding down would let the last
    // partial byte fall outside the buffer.
    return (nBits + 7) / 8 <= nCovered;
}

// The formats that prepareAudio gave the output streams, looked up by a
// reference that the stream detaches when it goes, so that a stream made
// later at the same address does not inherit one.
class MediaPreparedFormats {
public:
    // Stores the format for pStream, replacing an earlier one, so the last successful prepareAudio
    // counts. The whole update runs under m_lock, which lets streams be prepared on several
    // threads.
    void Set(MGLAudioOutputStream* pStream, const MGLSoundFormat& format) {
        std::lock_guard<std::mutex> guard(m_lock);
        // Entries whose stream is gone are dropped here and nowhere else, so the table can hold
        // dead ones until the next Set. erase returns the following position, which is why the
        // iterator is advanced only in the other branch.
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (TargetOf(*it->second) == nullptr) {
                it = m_entries.erase(it);
            } else {
                ++it;
            }
        }
        // The entry is filled completely before it enters the map. Storing it then destroys any
        // entry that the same address had before, together with its reference.
        auto pEntry = std::make_unique<Entry>();
        pEntry->reference.SetTarget(pStream);
        pEntry->format = format;
        m_entries[pStream] = std::move(pEntry);
    }
    // Copies the format out while the lock is held, so the caller never holds a pointer into an
    // entry that another thread's Set might erase. On false, *pFormat is unchanged.
    bool Get(MGLAudioOutputStream* pStream, MGLSoundFormat* pFormat) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_entries.find(pStream);
        // Finding the address is not enough, because a new stream can occupy the memory of a
        // destroyed one. The reference must still lead to this stream. The cast brings pStream to
        // the base type that the reference stores, so that like is compared with like.
        if (it == m_entries.end() ||
            TargetOf(*it->second) != static_cast<SSystem::SObject*>(pStream)) {
            return false;
        }
        *pFormat = it->second->format;
        return true;
    }

private:
    // One stream's format, held with the reference that tells whether the stream still exists. The
    // map key is only an address and is never dereferenced.
    struct Entry {
        SSystem::SSyncReference reference;
        MGLSoundFormat format;
    };
    // Reads the target under the global critical section. Set and Get already hold m_lock at this
    // point, so the order is m_lock first and the global section second; code that holds the
    // global section must not call Set or Get, or two threads could block each other.
    static SSystem::SObject* TargetOf(const Entry& entry) {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        return entry.reference.GetTarget();
    }
    std::mutex m_lock;
    std::map<MGLAudioOutputStream*, std::unique_ptr<Entry>> m_entries;
};

// Makes the table on first use; the language guarantees that this happens once, even with several
// threads. The table is never deleted, so no destructor runs at exit and late calls still find it.
MediaPreparedFormats& MediaFormats() {
    static MediaPreparedFormats* s_pFormats = new MediaPreparedFormats;
    return *s_pFormats;
}

// getAudioOptinalInfo and getVideoOptinalInfo.
template <class Stream>
ODObject* MediaGetOptionalInfo(ODContext* pContext, Stream* pStream, ODObject** ppArgs,
                               int32_t nArgCount) {
    // Serves audio and video input streams, which share the GetOptionalInfo signature. The script
    // object is filled only when the engine succeeds, so after false it still has its former
    // values.
    ODObject* pInfoObject = odArgument(ppArgs, nArgCount, 0);
    if (pInfoObject == nullptr) {
        return odNewBoolean(pContext, false);
    }
    MGLMediaOptionalInfo info;
    const bool bOk = pStream->GetOptionalInfo(info) == 0;
    if (bOk) {
        ODMediaOptionalInfoClass::WriteInfo(pContext, info, pInfoObject);
    }
    return odNewBoolean(pContext, bOk);
}

// readFrame and writeFrame: the image's pixels locked for the call.
template <class Call>
ODObject* MediaWithLockedImage(ODContext* pContext, ODObject** ppArgs, int32_t nArgCount,
                               uint32_t nMode, Call call) {
    // Runs call between LockBuffer and UnlockBuffer with the same mode, and returns true when call
    // gives 0. The argument must wrap an MGLImageObject; anything else gives false with nothing
    // locked.
    auto* pImage = odGetNative<MGLImageObject>(odArgument(ppArgs, nArgCount, 0));
    if (pImage == nullptr) {
        return odNewBoolean(pContext, false);
    }
    MGLImageBufferInfo info{};
    // LockBuffer describes the pixels in info, which call receives along with the address. A null
    // address counts as a failed lock, so that path leaves without unlocking.
    void* pPixels = pImage->LockBuffer(&info, nMode, nullptr);
    if (pPixels == nullptr) {
        return odNewBoolean(pContext, false);
    }
    // The outcome is kept in a variable so that the unlock takes place whether the frame call
    // succeeded or failed. The pixel address must not be used after that.
    const bool bOk = call(info, pPixels) == 0;
    pImage->UnlockBuffer(nMode);
    return odNewBoolean(pContext, bOk);
}

// --- AudioInputStream ---

#define AUDIO_IN_THIS()                                                                 \
    MGLAudioInputStream* pStream = ODAudioInputStreamClass::CheckThis(pContext, pThis); \
    if (pStream == nullptr) {                                                           \
        return nullptr;                                                                 \
    }

// Fills the script's Format object only after the engine has answered with 0; a missing argument
// or a failed query gives false and leaves the object as it was.
ODObject* AudioInGetAudioFormat(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    AUDIO_IN_THIS();
    ODObject* pFormat = odArgument(ppArgs, nArgCount, 0);
    if (pFormat == nullptr) {
        return odNewBoolean(pContext, false);
    }
    MGLSoundFormat format{};
    format.format = 0;
    if (pStream->GetAudioFormat(format) != 0) {
        return odNewBoolean(pContext, false);
    }
    ODSoundPlayerClass::FormatClass::WriteFormat(pContext, format, pFormat);
    return odNewBoolean(pContext, true);
}

ODObject* AudioInGetOptionalInfo(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    AUDIO_IN_THIS();
    return MediaGetOptionalInfo(pContext, pStream, ppArgs, nArgCount);
}

ODObject* AudioInGetAudioLength(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    AUDIO_IN_THIS();
    return odNewInteger(pContext, pStream->GetAudioLength());
}

// Returns what the engine reports, or 0 when the request is refused. The buffer is checked against
// the format the stream has at the moment of the call, so a script cannot get past it by altering
// its own Format object.
ODObject* AudioInReadAudio(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    AUDIO_IN_THIS();
    uint64_t nCovered = 0;
    uint8_t* pData = MediaPointerArgument(ppArgs, nArgCount, 0, &nCovered);
    // The count keeps its low 32 bits: -1 becomes 4294967295, which at 2 channels of 16 bits would
    // need 17179869180 bytes and is therefore refused for a smaller buffer.
    const auto nSamples = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 1, 0));
    if (pData != nullptr) {
        MGLSoundFormat format{};
        // The format is queried first, because MediaSamplesFit needs it; if the query fails, the
        // size cannot be worked out and nothing is read.
        if (pStream->GetAudioFormat(format) != 0 || !MediaSamplesFit(format, nSamples, nCovered)) {
            return odNewInteger(pContext, 0);
        }
    }
    return odNewInteger(pContext, static_cast<int64_t>(pStream->ReadAudio(pData, nSamples)));
}

ODObject* AudioInSeekAudio(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    AUDIO_IN_THIS();
    return odNewBoolean(pContext, pStream->SeekAudio(odArgInteger(ppArgs, nArgCount, 0, 0)) == 0);
}

#undef AUDIO_IN_THIS

// --- AudioOutputStream ---

#define AUDIO_OUT_THIS()                                                                  \
    MGLAudioOutputStream* pStream = ODAudioOutputStreamClass::CheckThis(pContext, pThis); \
    if (pStream == nullptr) {                                                             \
        return nullptr;                                                                   \
    }

// Starts an output stream and, on success, records its format for later writes. Format members
// that are missing are read as 0, and a format with 0 channels or bits makes AudioOutWriteAudio
// refuse any positive sample count that comes with data.
ODObject* AudioOutPrepareAudio(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    AUDIO_OUT_THIS();
    ODObject* pFormat = odArgument(ppArgs, nArgCount, 0);
    if (pFormat == nullptr) {
        return odNewBoolean(pContext, false);
    }
    const MGLSoundFormat format = ODSoundPlayerClass::FormatClass::ReadFormat(pContext, pFormat);
    MGLMediaOptionalInfo info;
    const MGLMediaOptionalInfo* pInfo = nullptr;
    // pInfo stays null when the script gives no information object, which lets the engine tell
    // "none given" from a record with default values. info must outlive the PrepareAudio call,
    // since pInfo points at it.
    ODObject* pInfoObject = nArgCount >= 3 ? odArgument(ppArgs, nArgCount, 2) : nullptr;
    if (pInfoObject != nullptr) {
        ODMediaOptionalInfoClass::ReadInfo(pContext, pInfoObject, info);
        pInfo = &info;
    }
    // The default of -1 matches the one in the parameter text in kAudioOutMethods; the two have to
    // be changed together.
    const int64_t nSamples = nArgCount >= 2 ? odArgInteger(ppArgs, nArgCount, 1, -1) : -1;
    const bool bOk = pStream->PrepareAudio(format, nSamples, pInfo) == 0;
    // A failed prepare stores nothing, so a format from an earlier success remains the one that
    // writes are measured against.
    if (bOk) {
        MediaFormats().Set(pStream, format);
    }
    return odNewBoolean(pContext, bOk);
}

// Counterpart of AudioInReadAudio. An output stream is not asked for its format here; the one that
// prepareAudio stored is used instead.
ODObject* AudioOutWriteAudio(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    AUDIO_OUT_THIS();
    uint64_t nCovered = 0;
    const uint8_t* pData = MediaPointerArgument(ppArgs, nArgCount, 0, &nCovered);
    const auto nSamples = static_cast<uint32_t>(odArgInteger(ppArgs, nArgCount, 1, 0));
    if (pData != nullptr) {
        MGLSoundFormat format{};
        // No stored format means that the needed bytes are unknown, so the write returns 0. This
        // also applies to a stream that was prepared by engine code and not through the script
        // method.
        if (!MediaFormats().Get(pStream, &format) || !MediaSamplesFit(format, nSamples, nCovered)) {
            return odNewInteger(pContext, 0);
        }
    }
    return odNewInteger(pContext, static_cast<int64_t>(pStream->WriteAudio(pData, nSamples)));
}

#undef AUDIO_OUT_THIS

// --- VideoInputStream ---

#define VIDEO_IN_THIS()                                                                 \
    MGLVideoInputStream* pStream = ODVideoInputStreamClass::CheckThis(pContext, pThis); \
    if (pStream == nullptr) {                                                           \
        return nullptr;                                                                 \
    }

// The engine writes straight into the memory of the script's BufferInfo, so no copying back
// follows.
ODObject* VideoInGetImageFormat(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                int32_t nArgCount) {
    VIDEO_IN_THIS();
    MGLImageBufferInfo* pInfo = MediaBufferInfoArgument(ppArgs, nArgCount, 0);
    if (pInfo == nullptr) {
        return odNewBoolean(pContext, false);
    }
    return odNewBoolean(pContext, pStream->GetImageFormat(pInfo) == 0);
}

ODObject* VideoInGetOptionalInfo(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                                 int32_t nArgCount) {
    VIDEO_IN_THIS();
    return MediaGetOptionalInfo(pContext, pStream, ppArgs, nArgCount);
}

ODObject* VideoInGetVideoLength(ODContext* pContext, void*, ODObject* pThis, ODObject**, int32_t) {
    VIDEO_IN_THIS();
    return odNewInteger(pContext, pStream->GetVideoLength());
}

ODObject* VideoInGetVideoDuration(ODContext* pContext, void*, ODObject* pThis, ODObject**,
                                  int32_t) {
    VIDEO_IN_THIS();
    return odNewInteger(pContext, pStream->GetVideoDuration());
}

// The image is locked for writing because the stream's frame is stored into its pixels. The lambda
// can capture pStream by value, as it runs before MediaWithLockedImage returns.
ODObject* VideoInReadFrame(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    VIDEO_IN_THIS();
    return MediaWithLockedImage(pContext, ppArgs, nArgCount, MirelGL::lockWrite,
                                [pStream](const MGLImageBufferInfo& info, void* pPixels) {
                                    return pStream->ReadFrame(info, pPixels);
                                });
}

ODObject* VideoInSeekFrame(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                           int32_t nArgCount) {
    VIDEO_IN_THIS();
    return odNewBoolean(pContext, pStream->SeekFrame(odArgInteger(ppArgs, nArgCount, 0, 0)) == 0);
}

#undef VIDEO_IN_THIS

// --- VideoOutputStream ---

#define VIDEO_OUT_THIS()                                                                  \
    MGLVideoOutputStream* pStream = ODVideoOutputStreamClass::CheckThis(pContext, pThis); \
    if (pStream == nullptr) {                                                             \
        return nullptr;                                                                   \
    }

// The format is required, while the counts fall back to 0 and the information to null. Note the
// order: the script passes frames at index 1 and duration at index 2, and PrepareVideo takes them
// in that same order.
ODObject* VideoOutPrepareVideo(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                               int32_t nArgCount) {
    VIDEO_OUT_THIS();
    const MGLImageBufferInfo* pFormat = MediaBufferInfoArgument(ppArgs, nArgCount, 0);
    if (pFormat == nullptr) {
        return odNewBoolean(pContext, false);
    }
    MGLMediaOptionalInfo info;
    const MGLMediaOptionalInfo* pInfo = nullptr;
    ODObject* pInfoObject = nArgCount > 3 ? odArgument(ppArgs, nArgCount, 3) : nullptr;
    if (pInfoObject != nullptr) {
        ODMediaOptionalInfoClass::ReadInfo(pContext, pInfoObject, info);
        pInfo = &info;
    }
    const int64_t nDuration = nArgCount >= 3 ? odArgInteger(ppArgs, nArgCount, 2, 0) : 0;
    const int64_t nFrames = nArgCount >= 2 ? odArgInteger(ppArgs, nArgCount, 1, 0) : 0;
    return odNewBoolean(pContext, pStream->PrepareVideo(pFormat, nFrames, nDuration, pInfo) == 0);
}

// Locks for reading, since the pixels are the source here; otherwise it follows the same path as
// VideoInReadFrame.
ODObject* VideoOutWriteFrame(ODContext* pContext, void*, ODObject* pThis, ODObject** ppArgs,
                             int32_t nArgCount) {
    VIDEO_OUT_THIS();
    return MediaWithLockedImage(pContext, ppArgs, nArgCount, MirelGL::lockRead,
                                [pStream](const MGLImageBufferInfo& info, void* pPixels) {
                                    return pStream->WriteFrame(info, pPixels);
                                });
}

#undef VIDEO_OUT_THIS

// --- tables ---

constexpr ODIntegerConstantEntry kMediaInfoConstants[] = {
    {u"flagLoopStart", 1},   {u"flagLoopEnd", 2},   {u"flagTitle", 4},
    {u"flagVocalPlayer", 8}, {u"flagComposer", 16}, {u"flagArranger", 32},
};

// A row gives the script name, return type, parameter text, function and flags. The spelling
// "Optinal" is part of the name scripts call, so correcting it would break them.
constexpr ODNativeMethodEntry kAudioInMethods[] = {
    {u"getAudioFormat", u"boolean", u"SoundPlayer.Format fmt", &AudioInGetAudioFormat,
     kODMethodPlain},
    {u"getAudioOptinalInfo", u"boolean", u"MediaOptionalInfo optinf", &AudioInGetOptionalInfo,
     kODMethodPlain},
    {u"getAudioLength", u"long", u"", &AudioInGetAudioLength, kODMethodConst},
    {u"readAudio", u"int", u"Uint8Pointer buf, int nSamples", &AudioInReadAudio, kODMethodPlain},
    {u"seekAudio", u"boolean", u"long nSamples", &AudioInSeekAudio, kODMethodPlain},
};

constexpr ODNativeMethodEntry kAudioOutMethods[] = {
    {u"prepareAudio", u"boolean",
     u"SoundPlayer.Format fmt, long nSamples = -1, MediaOptionalInfo optinf = null",
     &AudioOutPrepareAudio, kODMethodPlain},
    {u"writeAudio", u"int", u"Uint8Pointer buf, int nSamples", &AudioOutWriteAudio, kODMethodPlain},
};

constexpr ODNativeMethodEntry kVideoInMethods[] = {
    {u"getImageFormat", u"boolean", u"Image.BufferInfo fmt", &VideoInGetImageFormat,
     kODMethodPlain},
    {u"getVideoOptinalInfo", u"boolean", u"MediaOptionalInfo optinf", &VideoInGetOptionalInfo,
     kODMethodPlain},
    {u"getVideoLength", u"long", u"", &VideoInGetVideoLength, kODMethodConst},
    {u"getVideoDuration", u"long", u"", &VideoInGetVideoDuration, kODMethodConst},
    {u"readFrame", u"boolean", u"Image img", &VideoInReadFrame, kODMethodPlain},
    {u"seekFrame", u"boolean", u"long nFrames", &VideoInSeekFrame, kODMethodPlain},
};

constexpr ODNativeMethodEntry kVideoOutMethods[] = {
    {u"prepareVideo", u"boolean",
     u"Image.BufferInfo fmt, long nFrames, long nDuration, MediaOptionalInfo optinf = null",
     &VideoOutPrepareVideo, kODMethodPlain},
    {u"writeFrame", u"boolean", u"Image img", &VideoOutWriteFrame, kODMethodPlain},
};

}  // namespace

// --- MediaOptionalInfo ---

ODMediaOptionalInfoClass::ODMediaOptionalInfoClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODMediaOptionalInfoClass::~ODMediaOptionalInfoClass() = default;

// Builds a prototype whose members have the names that ReadInfo and WriteInfo look up; a renamed
// member would silently stop being transferred. The default of 0 for the flags and empty texts
// describe a record with nothing set.
void ODMediaOptionalInfoClass::DefineMembers(ODContext* pContext) {
    auto* pPrototype = new ODGenericObject(this);
    pPrototype->DefineMemberInteger(pContext, u"m_nFlags", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"m_nLoopStart", 0, 0);
    pPrototype->DefineMemberInteger(pContext, u"m_nLoopEnd", 0, 0);
    pPrototype->DefineMemberString(pContext, u"m_strTitle", u"", 0);
    pPrototype->DefineMemberString(pContext, u"m_strPlayer", u"", 0);
    pPrototype->DefineMemberString(pContext, u"m_strComposer", u"", 0);
    pPrototype->DefineMemberString(pContext, u"m_strArranger", u"", 0);
    // Clears whatever exception the context holds before the class is completed, so that one
    // raised while defining members is not carried into the declaration.
    pContext->ClearException();
    MediaReplacePrototype(this, pContext, pPrototype);
    ODClassDeclaration declaration;
    declaration.integers = kMediaInfoConstants;
    odDeclareClassMembers(this, pContext, declaration);
}

// Fields are handled one by one, so an object with only some of the members updates just those and
// leaves the rest of info alone. A null object changes nothing.
void ODMediaOptionalInfoClass::ReadInfo(ODContext* pContext, ODObject* pObject,
                                        MGLMediaOptionalInfo& info) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return;
    }
    int64_t n = 0;
    // The flags go through a signed temporary because script integers are signed while the field
    // is unsigned. The bits are kept: -1 sets all 64 of them.
    if (MediaMemberInteger(pContext, pTarget, u"m_nFlags", &n)) {
        info.m_nFlags = static_cast<uint64_t>(n);
    }
    MediaMemberInteger(pContext, pTarget, u"m_nLoopStart", &info.m_nLoopStart);
    MediaMemberInteger(pContext, pTarget, u"m_nLoopEnd", &info.m_nLoopEnd);
    MediaMemberText(pContext, pTarget, u"m_strTitle", info.m_strTitle);
    MediaMemberText(pContext, pTarget, u"m_strPlayer", info.m_strPlayer);
    MediaMemberText(pContext, pTarget, u"m_strComposer", info.m_strComposer);
    MediaMemberText(pContext, pTarget, u"m_strArranger", info.m_strArranger);
}

// Writes every field, whatever m_nFlags says. The flags are converted back to signed with the same
// bits, so WriteInfo followed by ReadInfo gives the same value even with the top bit set.
void ODMediaOptionalInfoClass::WriteInfo(ODContext* pContext, const MGLMediaOptionalInfo& info,
                                         ODObject* pObject) {
    ODObject* pTarget = pObject != nullptr ? pObject->Dereference() : nullptr;
    if (pTarget == nullptr) {
        return;
    }
    pTarget->SetMemberInteger(pContext, u"m_nFlags", static_cast<int64_t>(info.m_nFlags));
    pTarget->SetMemberInteger(pContext, u"m_nLoopStart", info.m_nLoopStart);
    pTarget->SetMemberInteger(pContext, u"m_nLoopEnd", info.m_nLoopEnd);
    pTarget->SetMemberString(pContext, u"m_strTitle", info.m_strTitle.GetText());
    pTarget->SetMemberString(pContext, u"m_strPlayer", info.m_strPlayer.GetText());
    pTarget->SetMemberString(pContext, u"m_strComposer", info.m_strComposer.GetText());
    pTarget->SetMemberString(pContext, u"m_strArranger", info.m_strArranger.GetText());
}

// --- the streams ---

ODAudioInputStreamClass::ODAudioInputStreamClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODAudioInputStreamClass::~ODAudioInputStreamClass() = default;

// Installs the prototype first and then declares the methods from the table; the other stream
// classes keep the same order.
void ODAudioInputStreamClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.methods = kAudioInMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

// Returns the engine stream behind pThis, or null if pThis does not provide one. The methods
// return at once on null, so no stream call is made without a stream.
MGLAudioInputStream* ODAudioInputStreamClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLAudioInputStream>(pContext, pThis, u"AudioInputStream");
}

ODAudioOutputStreamClass::ODAudioOutputStreamClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODAudioOutputStreamClass::~ODAudioOutputStreamClass() = default;

void ODAudioOutputStreamClass::DefineMembers(ODContext* pContext) {
    // The prototype is a plain ODGenericObject with no stream behind it. MediaReplacePrototype
    // takes the new object's reference, so nothing is released here.
    MediaReplacePrototype(this, pContext, new ODGenericObject(this));
    ODClassDeclaration declaration;
    declaration.methods = kAudioOutMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

MGLAudioOutputStream* ODAudioOutputStreamClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLAudioOutputStream>(pContext, pThis, u"AudioOutputStream");
}

ODVideoInputStreamClass::ODVideoInputStreamClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODVideoInputStreamClass::~ODVideoInputStreamClass() = default;

void ODVideoInputStreamClass::DefineMembers(ODContext* pContext) {
    odSetNativePrototype(this, pContext);
    ODClassDeclaration declaration;
    declaration.methods = kVideoInMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

MGLVideoInputStream* ODVideoInputStreamClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLVideoInputStream>(pContext, pThis, u"VideoInputStream");
}

ODVideoOutputStreamClass::ODVideoOutputStreamClass(ODClass* pClassOfClass, const char16_t* pwszName)
    : ODClass(pClassOfClass, pwszName) {}
ODVideoOutputStreamClass::~ODVideoOutputStreamClass() = default;

// Same steps as for the audio output class, with the video table.
void ODVideoOutputStreamClass::DefineMembers(ODContext* pContext) {
    MediaReplacePrototype(this, pContext, new ODGenericObject(this));
    ODClassDeclaration declaration;
    declaration.methods = kVideoOutMethods;
    odDeclareClassMembers(this, pContext, declaration);
}

MGLVideoOutputStream* ODVideoOutputStreamClass::CheckThis(ODContext* pContext, ODObject* pThis) {
    return odCheckThis<MGLVideoOutputStream>(pContext, pThis, u"VideoOutputStream");
}

}  // namespace Ondrel
