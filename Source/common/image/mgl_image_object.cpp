// The non-virtual helpers of the image interface and the lock guard.
#include "common/image/mgl_image_object.h"

#include <algorithm>
#include <memory>

#include "common/image/mgl_codec_registry.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/system/s_byte_buffer.h"
#include "common/system/s_file_opener.h"
#include "common/system/s_string.h"

// Builds the everyday image operations, such as creating, loading, saving, copying and blending,
// out of the virtual calls that a derived image supplies. Pixel work follows one path: lock the
// image, wrap the locked memory in a temporary uncounted record, run a pixel function on that
// record and unlock through a guard. Files and streams go to the codec registries, whose decoders
// are handed this image to fill. No state is kept here, so each call works on whatever buffer the
// derived image has current.
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLImageObject, "MirelGL::MGLImageObject", SSystem::SObject)

namespace MirelGL {

namespace {

// An uncounted record over caller memory described by a description.
MGLImageBuffer RecordOver(const MGLImageBufferInfo& info, void* pPixels) {
    MGLImageBuffer b;
    mglInitEmptyImageBuffer(&b);
    mglInitImageBufferFromInfo(&b, &info);
    // Set after both initialisers, so that neither can overwrite it. The memory stays the
    // caller's, and a record made from a lock is good only until that lock ends.
    b.pImage = static_cast<uint8_t*>(pPixels);
    return b;
}

// A file closed (deleted) at the end of the scope.
struct FileCloser {
    void operator()(SSystem::SFileInterface* p) const { delete p; }
};
using FileHolder = std::unique_ptr<SSystem::SFileInterface, FileCloser>;

}  // namespace

void mglReleaseImageLock(MGLImageLockGuard* pGuard) {
    if (pGuard != nullptr && pGuard->m_pImage != nullptr) {
        MGLImageObject* pImage = pGuard->m_pImage;
        // Cleared before the unlock, so that a second call on the same guard does nothing.
        // WithBothLocked relies on this: it releases the source guard by hand, and the guard's
        // destructor still runs afterwards.
        pGuard->m_pImage = nullptr;
        pImage->UnlockBuffer(pGuard->m_nLockFlags);
    }
}

MGLSize MGLImageObject::GetImageSize() {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    if (GetImageInfo(&info) != 0) {
        return MGLSize{0, 0};
    }
    return MGLSize{info.width, info.height};
}

int32_t MGLImageObject::GetImageWidth() {
    // Asks for the whole description on every call, so a caller that needs both sides does better
    // with one GetImageSize.
    return GetImageSize().width;
}

int32_t MGLImageObject::GetImageHeight() {
    return GetImageSize().height;
}

int MGLImageObject::CreateImage(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth,
                                uint32_t nBufferFlags, uint32_t nFrames, uint64_t nDuration) {
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = nFormat;
    info.depth = nDepth;
    info.width = nWidth;
    info.height = nHeight;
    // Only format, depth and sizes are filled in; the other fields reach CreateBuffer with the
    // initialiser's values.
    return CreateBuffer(&info, nBufferFlags, nFrames, nDuration);
}

int MGLImageObject::CopyFromImageBuffer(const MGLImageBuffer* pBuffer) {
    if (pBuffer == nullptr) {
        return 0;
    }
    if ((pBuffer->format & formatFlagPalette) && pBuffer->pPalette != nullptr) {
        // The record's table has to hold 256 entries, since that many are handed over.
        SetPaletteTable(pBuffer->pPalette, 256);
    }
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    void* pPixels = LockBuffer(&info, lockWrite, nullptr);
    // The guard ends with this block, so the image is unlocked before the origin is set. When the
    // lock fails the pixels are skipped, but the origin is still taken over.
    if (pPixels != nullptr) {
        MGLImageLockGuard guard(this, lockWrite);
        MGLImageBuffer dst = RecordOver(info, pPixels);
        mglCopyImageBuffer(&dst, pBuffer, 0, 0, nullptr);
    }
    SetImageOrigin(pBuffer->ptOrigin.x, pBuffer->ptOrigin.y);
    return 0;
}

int MGLImageObject::DecodeFrom(SSystem::SFileInterface* pStream, const char16_t* pwszExtension,
                               const char16_t* pwszMIMEType) {
    // A stream that cannot seek is read into memory first, so that a failed
    // attempt does not take bytes from the next one.
    SSystem::SSmartBuffer copy;
    if (!pStream->IsSeekable()) {
        // One byte more than the limit is asked for, which tells a stream that just fits from one
        // that is too long: with a limit of 100, a length of 101 is refused. The cap keeps the
        // limit plus one within 32 bits.
        const uint64_t nLimit =
            std::min<uint64_t>(MGLImageDecoderManager::m_nMaxUnseekableBytes, UINT32_MAX - 1);
        copy.FillFromStream(pStream, static_cast<int64_t>(nLimit) + 1);
        if (copy.GetLength() > nLimit) {
            return 1;
        }
        copy.Seek(0, SSystem::SFILE_SEEK_BEGIN);
        // The copy is declared outside this block because pStream points to it until the function
        // returns.
        pStream = &copy;
    }
    MGLImageDecoderInterface* pDecoders[2] = {
        pwszExtension != nullptr ? MGLImageDecoderManager::FindDecoderByExtension(pwszExtension)
                                 : nullptr,
        MGLImageDecoderManager::FindDecoderByMIMEType(pwszMIMEType)};
    // A decoder found by both lookups is tried twice; one that was not found is skipped.
    for (MGLImageDecoderInterface* pDecoder : pDecoders) {
        if (pDecoder == nullptr) {
            continue;
        }
        if (pDecoder->DecodeImage(this, pStream, 0) == 0) {
            return 0;
        }
        // A failed decoder may have read any amount, and the next attempt, be it the second
        // decoder or the pass over all of them below, has to see the data from byte 0.
        pStream->Seek(0, SSystem::SFILE_SEEK_BEGIN);
    }
    return MGLImageDecoderManager::DecodeImage(this, pStream, 0);
}

int MGLImageObject::LoadImage(const char16_t* pwszPath, const char16_t* pwszMIMEType) {
    if (pwszPath == nullptr) {
        return 1;
    }
    FileHolder file(SSystem::vslOpenFile(pwszPath, imageOpenRead));
    if (file == nullptr) {
        return 1;
    }
    // The text after the last dot of the path, whatever part it lies in;
    // the whole path when it has none.
    const char16_t* pExtension = pwszPath;
    // For "pics/a.tar.gz" the pointer moves to "tar.gz" and then to "gz", which is what the lookup
    // gets.
    for (const char16_t* p = pwszPath; *p != 0; ++p) {
        if (*p == u'.') {
            pExtension = p + 1;
        }
    }
    return DecodeFrom(file.get(), pExtension, pwszMIMEType);
}

int MGLImageObject::ReadImage(SSystem::SFileInterface* pStream, const char16_t* pwszMIMEType) {
    if (pStream == nullptr) {
        return 1;
    }
    return DecodeFrom(pStream, nullptr, pwszMIMEType);
}

int MGLImageObject::SaveImage(const char16_t* pwszPath, const char16_t* pwszMIMEType,
                              int32_t nQuality) {
    if (pwszPath == nullptr) {
        return 1;
    }
    FileHolder file(SSystem::vslOpenFile(pwszPath, imageOpenWrite));
    if (file == nullptr) {
        return 1;
    }
    return MGLImageEncoderManager::EncodeImage(file.get(), this, pwszMIMEType, nQuality);
}

namespace {

// Locks the destination for reading and writing and the source for reading
// and runs the operation on the two locked records; unlocks the source first.
template <class Op>
int WithBothLocked(MGLImageObject* pDst, MGLImageObject* pSrc, Op op) {
    if (pSrc == nullptr) {
        return 3;
    }
    MGLImageBufferInfo dstInfo, srcInfo;
    mglInitImageBufferInfo(&dstInfo);
    mglInitImageBufferInfo(&srcInfo);
    void* pDstPixels = pDst->LockBuffer(&dstInfo, lockReadWrite, nullptr);
    if (pDstPixels == nullptr) {
        return 1;
    }
    // Made before the source is locked, so that a failed source lock still undoes this one on
    // return.
    MGLImageLockGuard dstGuard(pDst, lockReadWrite);
    void* pSrcPixels = pSrc->LockBuffer(&srcInfo, lockRead, nullptr);
    if (pSrcPixels == nullptr) {
        return 1;
    }
    MGLImageLockGuard srcGuard(pSrc, lockRead);
    MGLImageBuffer dst = RecordOver(dstInfo, pDstPixels);
    MGLImageBuffer src = RecordOver(srcInfo, pSrcPixels);
    // A palette source is read with its palette.
    uint32_t palette[256];
    // The array lives on the stack, so the operation must not keep the source record or its
    // palette pointer.
    if (srcInfo.format & formatFlagPalette) {
        pSrc->GetPaletteTable(palette, 256);
        src.pPalette = palette;
    }
    const int nResult = op(&dst, &src);
    mglReleaseImageLock(&srcGuard);
    return nResult;
}

}  // namespace

// Gives 3 without a source, 1 when either image cannot be locked, and otherwise the result of the
// copy.
int MGLImageObject::CopyImage(MGLImageObject* pSource, int32_t x, int32_t y) {
    return WithBothLocked(this, pSource, [&](MGLImageBuffer* pDst, MGLImageBuffer* pSrc) {
        return mglCopyImageBuffer(pDst, pSrc, x, y, nullptr);
    });
}

int MGLImageObject::BlendImage(MGLImageObject* pSource, int32_t x, int32_t y,
                               const MGLRect* pSrcRect) {
    return WithBothLocked(this, pSource, [&](MGLImageBuffer* pDst, MGLImageBuffer* pSrc) {
        return mglBlendImageBuffer(pDst, pSrc, x, y, pSrcRect);
    });
}

}  // namespace MirelGL
