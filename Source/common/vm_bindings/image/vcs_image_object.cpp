/*
 * Keeps a multi-frame image whose pixels VM code reaches through the image's handle, with a record
 * of where they came from, so that a saved state holds the record and not the pixels. A load
 * decodes into a separate MGLMultiImage; then ImagePixelsLock is taken and TakeDecodedImage
 * carries the frames over, so the VM stops for the exchange and not for the reading. The InCall
 * variants also leave the image's ObjectCallGate while reading and enter it again to store.
 * LoadFullState must run before RelinkAfterLoad, which restores the selected frame and connects
 * references, whose source object has to exist by then.
 */
#include "common/vm_bindings/image/vcs_image_object.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/environment/s_environment.h"
#include "common/image/mgl_codec_registry.h"
#include "common/image/mgl_image_buffer.h"
#include "common/image/mgl_image_normalize.h"
#include "common/system/s_file_opener.h"
#include "common/vm/vcs_context.h"

VSL_IMPLEMENT_DYNAMIC(VCSMirel2::VCSImageObject, "VCSMirel2::VCSImageObject",
                      VCSMirel2::VCSVolatileObject, MirelGL::MGLMultiImage)

using MirelGL::MGLImageBuffer;
using MirelGL::MGLImageBufferInfo;
using MirelGL::MGLImageObject;
using MirelGL::MGLMultiImage;
using MirelGL::MGLRect;
using MirelGL::MGLSmartImage;

namespace VCSMirel2 {

namespace {

// The stop-the-world lock around a replacement of VM-visible pixels, with
// the mapping change noted before it is released. Refused inside a
// VMMemoryScope, where taking it would wait for the calling thread itself.
class ImagePixelsLock {
public:
    // Construction cannot report a failure, so a user must test Refused() before touching pixels:
    // inside a VMMemoryScope m_world stays empty and nothing is locked.
    ImagePixelsLock() {
        if (!VMMemoryScope::IsInside()) {
            m_world.emplace();
        }
    }
    // A destructor's body runs before its members are destroyed, so the change is noted while
    // m_world still holds the lock. This happens on failing paths too, once the lock was obtained.
    ~ImagePixelsLock() {
        if (m_world) {
            VCSMirel2Processor::NoteMappingChange();
        }
    }
    ImagePixelsLock(const ImagePixelsLock&) = delete;
    ImagePixelsLock& operator=(const ImagePixelsLock&) = delete;
    bool Refused() const { return !m_world.has_value(); }

private:
    std::optional<WorldLock> m_world;
};

// A short write counts as a failure, as does a null file, so callers can chain these calls with &&
// and test one result.
bool ImageStateWrite(SSystem::SFileInterface* pFile, const void* p, uint32_t nBytes) {
    return pFile != nullptr && pFile->Write(p, nBytes) == nBytes;
}

bool ImageStateRead(SSystem::SFileInterface* pFile, void* p, uint32_t nBytes) {
    return pFile != nullptr && pFile->Read(p, nBytes) == nBytes;
}

// Written as a count of 16-bit units and then the units without a terminator: "abc" is the length
// 3 followed by 6 bytes, an empty text is its length alone. ImageStateReadText expects exactly
// this.
bool ImageStateWriteText(SSystem::SFileInterface* pFile, const SSystem::SString& str) {
    const uint32_t nLength = str.GetLength();
    return vcsWriteU32(pFile, nLength) &&
           (nLength == 0 || ImageStateWrite(pFile, str.GetText(), nLength * 2));
}

// A saved text: its length checked against the bytes left before anything
// is allocated for it.
bool ImageStateReadText(SSystem::SFileInterface* pFile, SSystem::SString& str) {
    uint32_t nLength;
    if (!vcsReadU32(pFile, nLength)) {
        return false;
    }
    // The first bound keeps nLength * 2 within 32 bits for the read below (0x3FFFFFFF gives
    // 0x7FFFFFFE) and int(nLength) positive. The second product is formed in 64 bits, so it cannot
    // wrap before it is compared.
    if (nLength > 0x3FFFFFFF || uint64_t(nLength) * 2 > vcsRemainingBytes(pFile)) {
        return false;
    }
    if (nLength == 0) {
        str.AssignText(u"");
        return true;
    }
    // The units go to a temporary first, so a read that ends early leaves str as it was. They have
    // no terminator, hence the explicit length given to AssignText.
    std::vector<char16_t> units(nLength);
    if (!ImageStateRead(pFile, units.data(), nLength * 2)) {
        return false;
    }
    str.AssignText(units.data(), int(nLength));
    return true;
}

// The extension of a path's file name (after the last separator, then the
// last dot), or null when the name has none.
const char16_t* ImagePathExtension(const char16_t* pwszPath) {
    // The separators are passed first so that a dot in a folder name does not count: "a.b/c" gives
    // null, "a/b.tar.gz" gives "gz", and "a/b." gives an empty text rather than null. The result
    // points into pwszPath and is valid only as long as that text is.
    const char16_t* pName = pwszPath;
    for (const char16_t* p = pwszPath; *p != 0; ++p) {
        if (*p == u'\\' || *p == u'/') {
            pName = p + 1;
        }
    }
    const char16_t* pExtension = nullptr;
    for (const char16_t* p = pName; *p != 0; ++p) {
        if (*p == u'.') {
            pExtension = p + 1;
        }
    }
    return pExtension;
}

// Makes an empty type and a missing one the same for the decoder lookup; the records store a
// missing type as an empty text.
const char16_t* ImageTypeOrNull(const char16_t* pwszType) {
    return pwszType != nullptr && *pwszType != 0 ? pwszType : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// VCSImageObject

VCSImageObject::VCSImageObject() : VCSVolatileObject(u"MirelGL::Image") {
    SetDefaults();
}

// The new image shares the source's contents through the engine's constructor, but its kind is
// still sourceNone. Whoever wants the reference to survive a saved state must call SetSourceRecord
// afterwards, as NewReference does.
VCSImageObject::VCSImageObject(MGLMultiImage& source, const MGLRect* pRect, int32_t nFlags)
    : VCSVolatileObject(u"MirelGL::Image"), MGLMultiImage(source, pRect, nFlags) {
    SetDefaults();
}

VCSImageObject::~VCSImageObject() = default;

void VCSImageObject::SetDefaults() {
    m_nSourceKind = sourceNone;
    m_iRecordedFrame = 0;
    m_iRecordedSide = -1;
    m_strPath.AssignText(u"");
    m_strType.AssignText(u"");
    m_nLoadFlags = 0;
    m_source = SourceRecord{};
    m_creation = CreationBlock{};
}

int VCSImageObject::GetBufferInfo(BUFFER_INFO& info) {
    const MGLImageBuffer* pBuffer = m_pBuffer;
    if (pBuffer == nullptr || pBuffer->pImage == nullptr || pBuffer->pitchLine <= 0 ||
        pBuffer->height <= 0) {
        return 0;
    }
    // The factors are widened to 64 bits before the multiplication, so an oversized buffer reaches
    // the range check below with its true size instead of a wrapped one.
    uint64_t nBytes = uint64_t(uint32_t(pBuffer->pitchLine)) * uint32_t(pBuffer->height);
    if (pBuffer->pParent != nullptr) {
        // A view's last row ends with its own pixels, not with the root's.
        const uint64_t nRow = uint64_t(uint32_t(std::max(pBuffer->width, 0))) *
                              uint32_t(std::max(pBuffer->pitchPixel, 0));
        // For a view 10 pixels wide and 3 high, with 4 bytes per pixel and 256 per line, the full
        // product is 768, but the last row ends at 2 * 256 + 40 = 552. The smaller value is used,
        // so the view's memory does not reach past its own corner of the parent.
        const uint64_t nTight =
            uint64_t(uint32_t(pBuffer->pitchLine)) * uint32_t(pBuffer->height - 1) + nRow;
        nBytes = std::min(nBytes, nTight);
    }
    if (nBytes > 0xFFFFFFFFull) {
        return 0;
    }
    info.m_nBase = 0;
    info.m_nSize = uint32_t(nBytes);
    info.m_pHost = pBuffer->pImage;
    return 1;
}

// The caller must hold ImagePixelsLock, since the old frames are let go here. The source kind and
// the creation block are not written, which lets RebindToSource use this and keep its reference
// record.
void VCSImageObject::TakeDecodedImage(MGLMultiImage& decoded) {
    // Called by its qualified name because the override in this class only clears the record and
    // would leave the old frames in place.
    MGLMultiImage::ReleaseBuffer();
    // Both images hold the frames for a moment: the added reference keeps a frame alive when
    // decoded drops its own at the end. Null entries are copied as well, so frame indexes stay the
    // same as in decoded.
    for (MGLImageBuffer* pFrame : decoded.m_arrayFrame) {
        if (pFrame != nullptr) {
            MirelGL::mglAddRefImageBuffer(pFrame);
        }
        m_arrayFrame.Add(pFrame);
    }
    m_arraySequence = decoded.m_arraySequence;
    m_nDuration = decoded.m_nDuration;
    if (decoded.m_pBuffer != nullptr && decoded.m_arrayFrame.GetLength() == 0) {
        // An image that holds one buffer of its own.
        MirelGL::mglAddRefImageBuffer(decoded.m_pBuffer);
        ReplaceBuffer(decoded.m_pBuffer, true);
    } else {
        // The engine's version again: the override would overwrite the recorded selection. The
        // mapping change is noted by the caller's lock when it ends.
        MGLMultiImage::SelectFrame(decoded.m_iSelectedFrame, decoded.m_iSelectedSide);
    }
    decoded.ReleaseBuffer();
}

namespace {

// Decodes an open file into an image that VM code cannot see: the decoder
// of the type as a MIME type, then every decoder. 0 decoded.
int ImageDecodeFile(SSystem::SFileInterface* pFile, const char16_t* pwszType, uint32_t nFlags,
                    MGLMultiImage& decoded) {
    if (pFile == nullptr) {
        return 1;
    }
    int nResult = 1;
    if (MirelGL::MGLImageDecoderInterface* pDecoder =
            MirelGL::MGLImageDecoderManager::FindDecoderByMIMEType(ImageTypeOrNull(pwszType))) {
        nResult = pDecoder->DecodeImage(&decoded, pFile, nFlags);
        if (nResult != 0) {
            // A failed decoder may have read part of the file and left some frames behind. Both
            // are undone so that the general search starts at the first byte with an empty image.
            pFile->Seek(0, SSystem::SFILE_SEEK_BEGIN);
            decoded.ReleaseBuffer();
        }
    }
    if (nResult != 0) {
        // Reached when no type was given, when no decoder knows it, or when its decoder failed. A
        // type is therefore a hint, and a wrong one does not stop the image from loading.
        nResult = MirelGL::MGLImageDecoderManager::DecodeImage(&decoded, pFile, nFlags);
    }
    return nResult;
}

// Opens a path through the environment (null: the global opener) with mode
// 0x12 and decodes it: the decoder of the file name's extension first, then
// as ImageDecodeFile. On success take (decoded image, true when the
// extension's decoder made it) gives the result; 1 when nothing decoded.
// Opening and reading may wait for the source for any time.
template <class Take>
int ImageLoadPath(SSystem::SEnvironmentInterface* pEnvironment, const char16_t* pwszPath,
                  const char16_t* pwszType, uint32_t nFlags, Take take) {
    if (pwszPath == nullptr) {
        return 1;
    }
    // The file is owned here and closed on every return, after take() has finished.
    std::unique_ptr<SSystem::SFileInterface> file(
        pEnvironment != nullptr ? pEnvironment->OpenFile(pwszPath, MirelGL::imageOpenRead)
                                : SSystem::vslOpenFile(pwszPath, MirelGL::imageOpenRead));
    if (!file) {
        return 1;
    }
    if (const char16_t* pExtension = ImagePathExtension(pwszPath)) {
        if (MirelGL::MGLImageDecoderInterface* pDecoder =
                MirelGL::MGLImageDecoderManager::FindDecoderByExtension(pExtension)) {
            // This image belongs to the extension's attempt alone. If the decoder fails, its
            // partial frames go with the scope, and the next attempt uses a fresh image and a
            // rewound file.
            MGLMultiImage decoded;
            if (pDecoder->DecodeImage(&decoded, file.get(), nFlags) == 0) {
                return take(decoded, true);
            }
            file->Seek(0, SSystem::SFILE_SEEK_BEGIN);
        }
    }
    MGLMultiImage decoded;
    if (ImageDecodeFile(file.get(), pwszType, nFlags, decoded) != 0) {
        return 1;
    }
    // The flag false tells take() that the caller's type was in play, so it is worth recording.
    // After a match by extension the type was not looked at, and the callers record an empty one.
    return take(decoded, false);
}

// Runs take() on an image that a call held before it waited for its source:
// under the stop-the-world lock (its pixels change), and only when the
// image was not released meanwhile. 1 when it was, or when the lock is
// refused.
template <class Take>
int ImageTakeInCall(ObjectCallGate& gate, Take take) {
    // The lock comes before the gate, and the gate is left before the lock ends at the return.
    // When TryEnter fails, take() is not run, so the raw image pointer it captured is not followed
    // after a release.
    ImagePixelsLock lock;
    if (lock.Refused() || !gate.TryEnter()) {
        return 1;
    }
    const int nResult = take();
    gate.Leave();
    return nResult;
}

}  // namespace

int VCSImageObject::TakeLoadedImage(MGLMultiImage& decoded, const char16_t* pwszPath,
                                    const char16_t* pwszType, uint32_t nFlags) {
    TakeDecodedImage(decoded);
    // Without a path there is nothing to load again, so the kind stays as ReleaseBuffer left it,
    // sourceNone. Such an image is saved without any source data.
    if (pwszPath != nullptr) {
        m_nSourceKind = sourceFile;
        m_strPath.AssignText(pwszPath);
        m_strType.AssignText(pwszType != nullptr ? pwszType : u"");
        m_nLoadFlags = nFlags;
    }
    return 0;
}

int VCSImageObject::ReadImage(SSystem::SFileInterface* pFile, const char16_t* pwszType,
                              uint32_t nFlags) {
    // The record is dropped before decoding, so after a failed read the old pixels are still there
    // but no longer have a recorded source.
    ReleaseBuffer();
    // Decoded into an image that VM code cannot see; the pixels change hands
    // under the lock only when decoding succeeded.
    MGLMultiImage decoded;
    const int nResult = ImageDecodeFile(pFile, pwszType, nFlags, decoded);
    if (nResult != 0) {
        return nResult;
    }
    ImagePixelsLock lock;
    if (lock.Refused()) {
        return 1;
    }
    return TakeLoadedImage(decoded, nullptr, nullptr, 0);
}

int VCSImageObject::LoadImage(SSystem::SEnvironmentInterface* pEnvironment,
                              const char16_t* pwszPath, const char16_t* pwszType, uint32_t nFlags) {
    ReleaseBuffer();
    return ImageLoadPath(
        pEnvironment, pwszPath, pwszType, nFlags, [&](MGLMultiImage& decoded, bool bByExtension) {
            // Taken inside the callback, after opening and decoding are over, so a slow source
            // does not keep the VM stopped.
            ImagePixelsLock lock;
            if (lock.Refused()) {
                return 1;
            }
            return TakeLoadedImage(decoded, pwszPath, bByExtension ? u"" : pwszType, nFlags);
        });
}

int VCSImageObject::LoadImageInCall(ObjectCall<VCSImageObject>& call,
                                    SSystem::SEnvironmentInterface* pEnvironment,
                                    const char16_t* pwszPath, const char16_t* pwszType,
                                    uint32_t nFlags) {
    VCSImageObject* pImage = call.Get();
    if (pImage == nullptr) {
        return 1;
    }
    // Done while the call still holds the image. After the call is left, the image may be released
    // at any moment.
    pImage->ReleaseBuffer();
    // The image is let go while the path is opened and read (a pipe may
    // wait for a writer and then for its data).
    const std::shared_ptr<ObjectCallGate> gate = call.Gate();
    // The gate was copied as a shared_ptr first because it has to outlive the image. From here on
    // pImage may dangle and is used only inside ImageTakeInCall, which checks the gate before
    // running the callback.
    call.Leave();
    return ImageLoadPath(pEnvironment, pwszPath, pwszType, nFlags,
                         [&](MGLMultiImage& decoded, bool bByExtension) {
                             return ImageTakeInCall(*gate, [&] {
                                 return pImage->TakeLoadedImage(
                                     decoded, pwszPath, bByExtension ? u"" : pwszType, nFlags);
                             });
                         });
}

// Follows the same hold, leave and re-enter order as LoadImageInCall, but on a file the caller
// opened, which is not closed here. No path is passed on, so a successful read records no source.
int VCSImageObject::ReadImageInCall(ObjectCall<VCSImageObject>& call,
                                    SSystem::SFileInterface* pFile, const char16_t* pwszType,
                                    uint32_t nFlags) {
    VCSImageObject* pImage = call.Get();
    if (pImage == nullptr) {
        return 1;
    }
    pImage->ReleaseBuffer();
    const std::shared_ptr<ObjectCallGate> gate = call.Gate();
    call.Leave();
    MGLMultiImage decoded;
    const int nResult = ImageDecodeFile(pFile, pwszType, nFlags, decoded);
    if (nResult != 0) {
        return nResult;
    }
    return ImageTakeInCall(*gate,
                           [&] { return pImage->TakeLoadedImage(decoded, nullptr, nullptr, 0); });
}

void VCSImageObject::DetachFromVM(VirtualMachine* pVM, Context* pContext) {
    {
        // A call inside may wait for the keepers' lock (it keeps the image).
        KeepersLockGap gap;
        // Once this returns, no native is inside, and a load still reading its source will fail at
        // TryEnter and leave the image alone.
        m_gate->CloseAndWait();
    }
    // Called outside the block above, so the gap in the keepers' lock has ended by the time the
    // base class does its part.
    VCSVolatileObject::DetachFromVM(pVM, pContext);
}

// The request is recorded before the engine answers, whatever the answer is; RelinkAfterLoad later
// makes the same request on the rebuilt image.
int VCSImageObject::SelectFrame(int32_t iFrame, int32_t iSide) {
    m_iRecordedFrame = iFrame;
    m_iRecordedSide = iSide;
    const int nResult = MGLMultiImage::SelectFrame(iFrame, iSide);
    // Another buffer is now the image's memory.
    VCSMirel2Processor::NoteMappingChange();
    return nResult;
}

MGLImageObject* VCSImageObject::NewReference(const MGLRect* pRect, int32_t iFrame, int32_t nFlags) {
    VCSImageObject* pImage = nullptr;
    // A negative frame means the whole image with its frames; any other value gives an image that
    // holds a view of that single frame. Both forms get the same kind of record below.
    if (iFrame < 0) {
        pImage = new VCSImageObject(*this, pRect, nFlags);
    } else {
        MGLImageBuffer* pFrame = m_arrayFrame.GetAt(uint32_t(iFrame));
        if (pFrame == nullptr) {
            return nullptr;
        }
        MGLImageBuffer* pView = MirelGL::mglCreateImageBufferView(pFrame, pRect, nFlags);
        if (pView == nullptr) {
            return nullptr;
        }
        pImage = new VCSImageObject();
        // SetImageBuffer takes over the reference that creating the view gave, so pView is not
        // released here.
        pImage->SetImageBuffer(pView);
    }
    SourceRecord source;
    // The source is recorded by handle, since a pointer would mean nothing in a loaded state.
    // RelinkAfterLoad looks the handle up again.
    source.hSource = GetHandle();
    source.iFrame = iFrame;
    source.nFlags = uint32_t(nFlags);
    if (pRect != nullptr) {
        source.rect = *pRect;
    } else {
        // A missing rectangle is stored as the full size, for example {0, 0, 640, 480}, because
        // RebindToSource passes the recorded rectangle on in every case and has no form for
        // "none".
        const MirelGL::MGLSize size = GetImageSize();
        source.rect = MGLRect{0, 0, size.width, size.height};
    }
    pImage->SetSourceRecord(source);
    return pImage;
}

int VCSImageObject::NormalizeToTexture(uint32_t nBufferFlags) {
    ImagePixelsLock lock;
    if (lock.Refused()) {
        return 1;
    }
    // Bit 0x10 marks this normalisation for LoadFullState, which repeats it after loading a file.
    // It is added to the earlier bits, so several normalisations of one image can be recorded
    // together.
    m_creation.nFlags |= nBufferFlags | 0x10;
    return MGLMultiImage::NormalizeToTexture(nBufferFlags);
}

int VCSImageObject::NormalizeToMipmapTexture(uint32_t nBufferFlags) {
    ImagePixelsLock lock;
    if (lock.Refused()) {
        return 1;
    }
    // Bit 0x20 is this operation's mark, beside 0x10 for the plain texture and 0x40 for the render
    // target.
    m_creation.nFlags |= nBufferFlags | 0x20;
    return MGLMultiImage::NormalizeToMipmapTexture(nBufferFlags);
}

// Works on the frames directly instead of calling the engine's method of the same name. Once the
// lock is held, the result is 0.
int VCSImageObject::NormalizeToRenderTarget(uint32_t nBufferFlags) {
    ImagePixelsLock lock;
    if (lock.Refused()) {
        return 1;
    }
    m_creation.nFlags |= nBufferFlags | 0x40;
    // Every existing frame for a render target (record kind 3).
    for (MGLImageBuffer* pFrame : m_arrayFrame) {
        if (pFrame != nullptr) {
            MirelGL::mglNormalizeImageBuffer(pFrame, 0x3);
        }
    }
    return 0;
}

int VCSImageObject::DenormalizeForTexture(uint32_t nBufferFlags) {
    ImagePixelsLock lock;
    if (lock.Refused()) {
        return 1;
    }
    return MGLMultiImage::DenormalizeForTexture(nBufferFlags);
}

int VCSImageObject::CreateBuffer(const MGLImageBufferInfo* pInfo, uint32_t nBufferFlags,
                                 uint32_t nFrames, uint64_t nDuration) {
    ImagePixelsLock lock;
    if (lock.Refused()) {
        return 1;
    }
    const int nResult = MGLMultiImage::CreateBuffer(pInfo, nBufferFlags, nFrames, nDuration);
    // A failed creation leaves the earlier record standing. A successful one assigns the flags
    // instead of adding to them, so the marks of normalisations done on the previous contents
    // disappear.
    if (nResult == 0) {
        m_nSourceKind = sourceBuffer;
        m_creation.nFlags = nBufferFlags;
        m_creation.nFrames = nFrames;
        // The 64-bit duration is kept as two halves to fit the saved block: 0x100000002 becomes 2
        // here and 1 in m_nArgument1's place, the high half.
        m_creation.nArgument0 = uint32_t(nDuration);
        m_creation.nArgument1 = uint32_t(nDuration >> 32);
    }
    return nResult;
}

void VCSImageObject::ReleaseBuffer() {
    // Only the record is forgotten; decoding and creation replace the
    // engine buffers themselves, under the lock.
    m_nSourceKind = sourceNone;
    // The path, type and load flags keep their old values, but SaveFullState writes them only for
    // sourceFile, so they have no effect on a saved state until the next load by path.
    m_creation.nFlags = 0;
}

int VCSImageObject::NormalizeFormat(uint32_t nFormat, uint32_t nDepth, uint32_t nOptions,
                                    uint32_t nMaxWidth, uint32_t nMaxHeight) {
    ImagePixelsLock lock;
    if (lock.Refused()) {
        return 1;
    }
    return MGLMultiImage::NormalizeFormat(nFormat, nDepth, nOptions, nMaxWidth, nMaxHeight);
}

// The engine returns an image of its own class, which has no VM handle. Its buffer is therefore
// moved into a new VCSImageObject and the engine image is thrown away. The new image has no source
// record.
MGLImageObject* VCSImageObject::NewAnimationReference(MGLRect* pRects, uint32_t nCount) {
    MGLImageObject* pEngine = MGLMultiImage::NewAnimationReference(pRects, nCount);
    if (pEngine == nullptr) {
        return nullptr;
    }
    auto* pSmart = vslDynamicCast<MGLSmartImage>(pEngine);
    MGLImageBuffer* pBuffer = pSmart != nullptr ? pSmart->GetImageBuffer() : nullptr;
    VCSImageObject* pImage = nullptr;
    if (pBuffer != nullptr) {
        // A reference of its own to the engine image's buffer.
        MirelGL::mglAddRefImageBuffer(pBuffer);
        pImage = new VCSImageObject();
        pImage->SetImageBuffer(pBuffer);
    }
    // Deleted on both paths. The reference added above keeps the buffer alive when the engine
    // image drops its own; without a buffer the result is null.
    delete pEngine;
    return pImage;
}

// ---------------------------------------------------------------------------
// State

int VCSImageObject::SaveFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                                  Context* pContext) {
    if (SaveState(pFile, pVM, pContext) != 0) {
        return 1;
    }
    // The array has four entries, but 12 bytes are written, so the last one does not reach the
    // file. The signed frame and side pass through as bit patterns: a side of -1 is stored as
    // 0xFFFFFFFF and cast back on loading.
    const uint32_t head[4] = {m_nSourceKind, uint32_t(m_iRecordedFrame), uint32_t(m_iRecordedSide),
                              0};
    const uint32_t creation[4] = {m_creation.nFlags, m_creation.nFrames, m_creation.nArgument0,
                                  m_creation.nArgument1};
    // These 28 bytes come first for every kind, and the kind decides what follows. The order and
    // sizes must stay equal to what LoadFullState reads, as nothing in the state marks where a
    // part begins.
    bool bOk = ImageStateWrite(pFile, head, 12) && ImageStateWrite(pFile, creation, 16);
    switch (m_nSourceKind) {
        case sourceReference: {
            const uint32_t record[7] = {m_source.hSource,
                                        uint32_t(m_source.iFrame),
                                        m_source.nFlags,
                                        uint32_t(m_source.rect.x),
                                        uint32_t(m_source.rect.y),
                                        uint32_t(m_source.rect.width),
                                        uint32_t(m_source.rect.height)};
            bOk = bOk && ImageStateWrite(pFile, record, 28);
            break;
        }
        case sourceFile:
            bOk = bOk && ImageStateWriteText(pFile, m_strPath) &&
                  ImageStateWriteText(pFile, m_strType) && vcsWriteU32(pFile, m_nLoadFlags);
            break;
        case sourceBuffer: {
            // Cleared first, so an image without a buffer writes zeros instead of stray memory.
            // The structure is stored as raw bytes; a change to its layout changes the format of
            // the saved state.
            MGLImageBufferInfo info{};
            if (m_pBuffer != nullptr) {
                MirelGL::mglCopyImageBufferInfo(&info, m_pBuffer);
            }
            bOk = bOk && ImageStateWrite(pFile, &info, sizeof(info));
            break;
        }
        default:
            break;
    }
    return bOk ? 0 : 1;
}

int VCSImageObject::LoadFullState(SSystem::SFileInterface* pFile, VirtualMachine* pVM,
                                  Context* pContext) {
    if (LoadState(pFile, pVM, pContext) != 0) {
        return 1;
    }
    uint32_t head[3];
    uint32_t creation[4];
    if (!ImageStateRead(pFile, head, 12) || !ImageStateRead(pFile, creation, 16)) {
        return 1;
    }
    // Checked before any member is written, so a state with an unknown kind leaves this class's
    // records untouched.
    if (head[0] > sourceBuffer) {
        return 1;  // no such kind: the state is not one this class wrote
    }
    m_nSourceKind = head[0];
    m_iRecordedFrame = int32_t(head[1]);
    m_iRecordedSide = int32_t(head[2]);
    m_creation = CreationBlock{creation[0], creation[1], creation[2], creation[3]};
    // Loading and creating select frames of their own; the recorded
    // selection is the one RelinkAfterLoad makes.
    struct RecordedSelection {
        VCSImageObject* p;
        int32_t iFrame, iSide;
        // A destructor does this so that the returns on a failed read restore the selection as
        // well as the normal one.
        ~RecordedSelection() {
            p->m_iRecordedFrame = iFrame;
            p->m_iRecordedSide = iSide;
        }
    } selection{this, m_iRecordedFrame, m_iRecordedSide};
    switch (m_nSourceKind) {
        case sourceReference: {
            uint32_t record[7];
            if (!ImageStateRead(pFile, record, 28)) {
                return 1;
            }
            m_source.hSource = record[0];
            m_source.iFrame = int32_t(record[1]);
            m_source.nFlags = record[2];
            m_source.rect = MGLRect{int32_t(record[3]), int32_t(record[4]), int32_t(record[5]),
                                    int32_t(record[6])};
            break;
        }
        case sourceFile: {
            // Read into locals because LoadImage writes m_strPath and m_strType itself when it
            // succeeds, and the whole record has to be read before anything is opened.
            SSystem::SString strPath, strType;
            uint32_t nFlags;
            if (!ImageStateReadText(pFile, strPath) || !ImageStateReadText(pFile, strType) ||
                !vcsReadU32(pFile, nFlags)) {
                return 1;
            }
            const CreationBlock saved = m_creation;
            SSystem::SEnvironmentInterface* pEnvironment =
                pVM != nullptr ? pVM->GetEnvironment() : nullptr;
            // A file that cannot be opened or decoded does not fail the state: LoadImage leaves
            // the kind at sourceNone, which RelinkAfterLoad passes over. An empty type goes back
            // to null, the form in which it means "not given".
            LoadImage(pEnvironment, strPath, strType.IsEmpty() ? nullptr : strType.GetText(),
                      nFlags);
            // LoadImage forgot the creation flags; the file's normalisations
            // come again from the saved ones (and record themselves again).
            m_creation.nFrames = saved.nFrames;
            m_creation.nArgument0 = saved.nArgument0;
            m_creation.nArgument1 = saved.nArgument1;
            // With saved flags 0x18, bit 0x10 asks for the texture step and 0x18 & 8 passes 8 to
            // it, which records 0x18 again. The tests are independent, so an image with several
            // marks goes through each marked step in this order.
            if (saved.nFlags & 0x10) {
                NormalizeToTexture(saved.nFlags & 8);
            }
            if (saved.nFlags & 0x20) {
                NormalizeToMipmapTexture(saved.nFlags & 8);
            }
            if (saved.nFlags & 0x40) {
                NormalizeToRenderTarget(saved.nFlags & 8);
            }
            break;
        }
        case sourceBuffer: {
            MGLImageBufferInfo info{};
            if (!ImageStateRead(pFile, &info, sizeof(info))) {
                return 1;
            }
            const CreationBlock saved = m_creation;
            // A saved state is outside data: frames that together pass the
            // largest block the engine makes are refused before any is made.
            const uint64_t nFrames = (saved.nFlags & MirelGL::bufferCubeMap) != 0
                                         ? std::max<uint32_t>(saved.nFrames, 6)
                                         : saved.nFrames;
            const uint64_t nFrameBytes =
                uint64_t(std::max(info.width, 1)) * uint64_t(std::max(info.height, 1)) *
                std::max<uint64_t>(std::min<uint32_t>(info.depth, 128) / 8, 1);
            if (nFrames > uint64_t(MirelGL::MGL_IMAGE_MAX_BLOCK_BYTES) / nFrameBytes) {
                return 1;
            }
            // The two halves of the duration are joined again. The saved flags go in whole,
            // normalisation marks included, and no separate normalisation calls follow as they do
            // for a file.
            CreateBuffer(&info, saved.nFlags, saved.nFrames,
                         uint64_t(saved.nArgument0) | uint64_t(saved.nArgument1) << 32);
            // Put back whatever CreateBuffer returned, so the record matches the saved one even
            // when no buffer was made.
            m_nSourceKind = sourceBuffer;
            m_creation = saved;
            break;
        }
        default:
            break;
    }
    return 0;
}

void VCSImageObject::RebindToSource(VCSImageObject& source) {
    if (m_source.iFrame < 0) {
        // The reference is built as a plain engine image that VM code cannot see, and the lock is
        // taken only for handing its contents over. The source record stays, so this image can be
        // saved as a reference again.
        MGLMultiImage reference(source, &m_source.rect, int32_t(m_source.nFlags));
        ImagePixelsLock lock;
        if (!lock.Refused()) {
            TakeDecodedImage(reference);
        }
        return;
    }
    // The source may have been rebuilt with fewer frames than it had when the reference was made.
    // The image then keeps what it has.
    if (uint32_t(m_source.iFrame) >= source.GetFrameCount()) {
        return;
    }
    MGLImageBuffer* pFrame = source.GetFrameBuffer(uint32_t(m_source.iFrame));
    if (pFrame == nullptr) {
        return;
    }
    MGLImageBuffer* pView =
        MirelGL::mglCreateImageBufferView(pFrame, &m_source.rect, int32_t(m_source.nFlags));
    if (pView == nullptr) {
        return;
    }
    ImagePixelsLock lock;
    if (lock.Refused()) {
        // The view has not been handed to the image yet, so its reference must be given back here
        // or it would leak.
        MirelGL::mglReleaseImageBuffer(pView);
        return;
    }
    SetImageBuffer(pView);
}

int VCSImageObject::RelinkAfterLoad(VirtualMachine* pVM, Context*) {
    switch (m_nSourceKind) {
        case sourceReference: {
            if (pVM == nullptr) {
                break;
            }
            pVM->Lock();
            Object* pObject = pVM->GetObject(m_source.hSource);
            // An unknown handle, or one that now belongs to an object of another class, gives
            // null. The image then stays unconnected and the relink still answers 0.
            VCSImageObject* pSource =
                pObject != nullptr ? vslDynamicCast<VCSImageObject>(pObject) : nullptr;
            pVM->Unlock();
            // A record could name this very image, which would then have its frames replaced by a
            // reference to themselves.
            if (pSource != nullptr && pSource != this) {
                RebindToSource(*pSource);
            }
            break;
        }
        case sourceFile:
        case sourceBuffer:
            // Loading and creating choose a frame of their own, so the selection from the saved
            // state is made here, through the override, which records the same values and notes
            // the mapping change.
            SelectFrame(m_iRecordedFrame, m_iRecordedSide);
            break;
        default:
            break;
    }
    return 0;
}

}  // namespace VCSMirel2

// ---------------------------------------------------------------------------
// The constructor

VCSMirel2::Object* vcs_new_object_MirelGL_Image(VCSMirel2::Context*, uint32_t) {
    // Neither parameter is used. The object starts without a buffer and with the kind sourceNone;
    // its contents come from a later load, creation or state.
    return new VCSMirel2::VCSImageObject();
}
