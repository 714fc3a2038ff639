// The forwarding image and the one-buffer image.
#include "common/image/mgl_image.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/image/mgl_image_buffer_interface.h"
#include "common/image/mgl_image_interfaces.h"
#include "common/image/mgl_image_normalize.h"
#include "common/image/mgl_multi_image.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/system/s_synchronism.h"

// Implements the image object interface twice. The first class passes its calls on to another
// image object, which it may own, and makes one on demand when a picture is to be created or read.
// The second works on a single pixel buffer, which may be a view into a larger buffer; the parent
// links lead up to the root. Replacing the buffer drops the old reference last, after the new one
// is in place. Pixel access goes through a lock and an unlock, and a write unlock reports the
// changed rectangle before it commits the buffer.
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLImage, "MirelGL::MGLImage", MirelGL::MGLImageObject)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLSmartImage, "MirelGL::MGLSmartImage", MirelGL::MGLImageObject)

namespace MirelGL {

// Adds up the clip offsets from the buffer to its root: a view at (10, 5) inside a view at (100,
// 50) gives (110, 55), and a root gives (0, 0). The size is the buffer's own, not the root's. A
// null buffer gives an empty rectangle.
MGLRect mglImageBufferPosition(MGLImageBuffer* pBuffer) {
    if (pBuffer == nullptr) {
        return MGLRect{0, 0, 0, 0};
    }
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    // The offsets are summed in 64 bits and narrowed only at the end, so an intermediate sum
    // cannot overflow.
    int64_t x = 0, y = 0;
    for (MGLImageBuffer* p = pBuffer; p->pParent != nullptr; p = p->pParent) {
        x += p->rectClip.x;
        y += p->rectClip.y;
    }
    return MGLRect{static_cast<int32_t>(x), static_cast<int32_t>(y), pBuffer->width,
                   pBuffer->height};
}

// A buffer without a parent is its own root. No reference is added, so a caller that keeps the
// root must add one, as NewAnimationReference does. ReadBackBufferInterface calls this with the
// global lock already held, so the lock must let the same thread enter again.
MGLImageBuffer* mglImageBufferRoot(MGLImageBuffer* pBuffer) {
    if (pBuffer == nullptr) {
        return nullptr;
    }
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    while (pBuffer->pParent != nullptr) {
        pBuffer = pBuffer->pParent;
    }
    return pBuffer;
}

// MGLImage

MGLImage::~MGLImage() {
    SetImageObject(nullptr, false);
}

// Setting the image already held only changes who owns it; nothing is deleted. Otherwise an owned
// old image is deleted as the last step, when the members already name the new one. With bOwned
// true, this object deletes pImage later, so the caller must not.
void MGLImage::SetImageObject(MGLImageObject* pImage, bool bOwned) {
    MGLImageObject* pOld = m_fOwned && m_pImage != pImage ? m_pImage : nullptr;
    m_pImage = pImage;
    m_fOwned = pImage != nullptr && bOwned;
    delete pOld;
}

// The caller keeps ownership: the attached image must live until another one replaces it or this
// object is gone.
void MGLImage::AttachImageObject(MGLImageObject* pImage) {
    SetImageObject(pImage, false);
}

// Only CreateBuffer and ReadImage come through here, so they are the calls that work on an empty
// MGLImage. The image made here is owned and goes with this object.
MGLImageObject* MGLImage::HeldOrNew() {
    if (m_pImage == nullptr) {
        SetImageObject(new MGLMultiImage, true);
    }
    return m_pImage;
}

// With no image held, the forwarding calls answer with a neutral value: 0 for counts, times and
// flags, 1 (failure) for status results, null for pointers.
uint32_t MGLImage::GetFrameCount() {
    return m_pImage != nullptr ? m_pImage->GetFrameCount() : 0;
}
uint32_t MGLImage::GetSequenceLength() {
    return m_pImage != nullptr ? m_pImage->GetSequenceLength() : 0;
}
uint32_t MGLImage::GetSequenceTable(int32_t* pTable, uint32_t nCount) {
    return m_pImage != nullptr ? m_pImage->GetSequenceTable(pTable, nCount) : 0;
}
uint64_t MGLImage::GetTotalTime() {
    return m_pImage != nullptr ? m_pImage->GetTotalTime() : 0;
}
int32_t MGLImage::FrameFromMilliSec(uint64_t nMilliSec) {
    return m_pImage != nullptr ? m_pImage->FrameFromMilliSec(nMilliSec) : 0;
}
int MGLImage::SelectFrame(int32_t iFrame, int32_t iSide) {
    return m_pImage != nullptr ? m_pImage->SelectFrame(iFrame, iSide) : 1;
}
// Without an image both the frame and the side are -1, which keeps "nothing selected" apart from
// frame 0.
int32_t MGLImage::GetSelectedFrame(int32_t* piSide) {
    if (m_pImage != nullptr) {
        return m_pImage->GetSelectedFrame(piSide);
    }
    if (piSide != nullptr) {
        *piSide = -1;
    }
    return -1;
}
int MGLImage::GetImageInfo(MGLImageBufferInfo* pInfo) {
    return m_pImage != nullptr ? m_pImage->GetImageInfo(pInfo) : 1;
}
uint32_t MGLImage::GetPaletteTable(uint32_t* pEntries, uint32_t nCount) {
    return m_pImage != nullptr ? m_pImage->GetPaletteTable(pEntries, nCount) : 0;
}
void* MGLImage::LockBuffer(MGLImageBufferInfo* pInfo, uint32_t nLockFlags, const MGLRect* pRect) {
    return m_pImage != nullptr ? m_pImage->LockBuffer(pInfo, nLockFlags, pRect) : nullptr;
}
int MGLImage::FlushBuffer(uint32_t nLockFlags) {
    return m_pImage != nullptr ? m_pImage->FlushBuffer(nLockFlags) : 1;
}
int MGLImage::UnlockBuffer(uint32_t nLockFlags) {
    return m_pImage != nullptr ? m_pImage->UnlockBuffer(nLockFlags) : 1;
}
int MGLImage::ReadFrameBuffer(const MGLImageBufferInfo* pInfo, void* pPixels, int32_t iFrame,
                              int32_t iSide) {
    return m_pImage != nullptr ? m_pImage->ReadFrameBuffer(pInfo, pPixels, iFrame, iSide) : 1;
}
MGLImageObject* MGLImage::NewReference(const MGLRect* pRect, int32_t iFrame, int32_t iSide) {
    return m_pImage != nullptr ? m_pImage->NewReference(pRect, iFrame, iSide) : nullptr;
}
int MGLImage::NormalizeToTexture(uint32_t nBufferFlags) {
    return m_pImage != nullptr ? m_pImage->NormalizeToTexture(nBufferFlags) : 1;
}
int MGLImage::NormalizeToMipmapTexture(uint32_t nBufferFlags) {
    return m_pImage != nullptr ? m_pImage->NormalizeToMipmapTexture(nBufferFlags) : 1;
}
int MGLImage::NormalizeToRenderTarget(uint32_t nBufferFlags) {
    return m_pImage != nullptr ? m_pImage->NormalizeToRenderTarget(nBufferFlags) : 1;
}
int MGLImage::DenormalizeForTexture(uint32_t nBufferFlags) {
    return m_pImage != nullptr ? m_pImage->DenormalizeForTexture(nBufferFlags) : 1;
}
// The image made on demand stays held even when its own CreateBuffer fails; later calls then reach
// it instead of getting the empty answers.
int MGLImage::CreateBuffer(const MGLImageBufferInfo* pInfo, uint32_t nBufferFlags, uint32_t nFrames,
                           uint64_t nDuration) {
    MGLImageObject* p = HeldOrNew();
    return p != nullptr ? p->CreateBuffer(pInfo, nBufferFlags, nFrames, nDuration) : 1;
}
void MGLImage::ReleaseBuffer() {
    if (m_pImage != nullptr) {
        m_pImage->ReleaseBuffer();
    }
}
uint32_t MGLImage::GetBufferFlags() {
    return m_pImage != nullptr ? m_pImage->GetBufferFlags() : 0;
}
uint32_t MGLImage::SetPaletteTable(const uint32_t* pEntries, uint32_t nCount) {
    return m_pImage != nullptr ? m_pImage->SetPaletteTable(pEntries, nCount) : 0;
}
void MGLImage::SetSequenceTable(const int32_t* pTable, uint32_t nCount) {
    if (m_pImage != nullptr) {
        m_pImage->SetSequenceTable(pTable, nCount);
    }
}
void MGLImage::SetImageOrigin(int32_t x, int32_t y) {
    if (m_pImage != nullptr) {
        m_pImage->SetImageOrigin(x, y);
    }
}
void MGLImage::SetAnimationDuration(int32_t nMilliSec) {
    if (m_pImage != nullptr) {
        m_pImage->SetAnimationDuration(nMilliSec);
    }
}
int MGLImage::NormalizeFormat(uint32_t nFormat, uint32_t nDepth, uint32_t nOptions,
                              uint32_t nMaxWidth, uint32_t nMaxHeight) {
    return m_pImage != nullptr
               ? m_pImage->NormalizeFormat(nFormat, nDepth, nOptions, nMaxWidth, nMaxHeight)
               : 1;
}
MGLImageObject* MGLImage::NewAnimationReference(MGLRect* pRects, uint32_t nCount) {
    return m_pImage != nullptr ? m_pImage->NewAnimationReference(pRects, nCount) : nullptr;
}
int MGLImage::GetBufferPosition(MGLRect* pRect, int32_t iFrame) {
    return m_pImage != nullptr ? m_pImage->GetBufferPosition(pRect, iFrame) : 1;
}
// Without an image only the width and height are cleared; x and y keep what the caller had in
// them, so the size has to be tested first.
MGLImageObject* MGLImage::GetBufferSourceImage(MGLRect* pRect, int32_t iFrame) {
    if (m_pImage != nullptr) {
        return m_pImage->GetBufferSourceImage(pRect, iFrame);
    }
    if (pRect != nullptr) {
        pRect->width = 0;
        pRect->height = 0;
    }
    return nullptr;
}
MGLImageBufferInterface* MGLImage::GetBufferInterface(uint32_t nKind, MGLImageBuffer** ppBuffer,
                                                      MGLRect* pRect, bool bThisOnly) {
    return m_pImage != nullptr ? m_pImage->GetBufferInterface(nKind, ppBuffer, pRect, bThisOnly)
                               : nullptr;
}
bool MGLImage::AttachBufferInterface(MGLImageBufferInterface* pInterface, bool bToRoot) {
    return m_pImage != nullptr && m_pImage->AttachBufferInterface(pInterface, bToRoot);
}
bool MGLImage::DetachBufferInterface(MGLImageBufferInterface* pInterface) {
    return m_pImage != nullptr && m_pImage->DetachBufferInterface(pInterface);
}
int MGLImage::FlushRect(const MGLRect* pRect) {
    return m_pImage != nullptr ? m_pImage->FlushRect(pRect) : 1;
}
int MGLImage::FlushImageObject() {
    return m_pImage != nullptr ? m_pImage->FlushImageObject() : 1;
}
int MGLImage::ReadBackBufferInterface(uint32_t nKind) {
    return m_pImage != nullptr ? m_pImage->ReadBackBufferInterface(nKind) : 1;
}
int MGLImage::ReleaseBufferInterface(uint32_t nKind) {
    return m_pImage != nullptr ? m_pImage->ReleaseBufferInterface(nKind) : 1;
}
int MGLImage::NotifyBufferInterfaces(uint32_t nValue) {
    return m_pImage != nullptr ? m_pImage->NotifyBufferInterfaces(nValue) : 1;
}
// The question is passed down, so a chain of forwarding images resolves to the object at its end;
// an MGLSmartImage there answers with itself.
MGLImageObject* MGLImage::GetImageObject() {
    return m_pImage != nullptr ? m_pImage->GetImageObject() : nullptr;
}
MGLImageBuffer* MGLImage::GetImageBuffer() {
    return m_pImage != nullptr ? m_pImage->GetImageBuffer() : nullptr;
}

int MGLImage::ReadImage(SSystem::SFileInterface* pStream, const char16_t* pwszMIMEType) {
    MGLImageObject* p = HeldOrNew();
    return p != nullptr ? p->ReadImage(pStream, pwszMIMEType) : 1;
}

// MGLSmartImage

MGLSmartImage::MGLSmartImage(MGLImageBuffer* pBuffer)
    : m_pBuffer(pBuffer), m_fOwned(pBuffer != nullptr) {}

// The interfaces are dropped while the buffer is still referenced, and for a borrowed buffer too;
// only an owned buffer is then released.
MGLSmartImage::~MGLSmartImage() {
    if (m_pBuffer != nullptr) {
        mglDropImageBufferInterfacesOnRelease(m_pBuffer, this);
        if (m_fOwned) {
            mglReleaseImageBuffer(m_pBuffer);
        }
        m_pBuffer = nullptr;
    }
    // Pixel memory is still held here when the image is destroyed between LockBuffer and
    // UnlockBuffer.
    mglReleaseImageMemory(m_pLockMemory);
    m_pLockMemory = nullptr;
}

// The old buffer is released last, since the new one may be a view made from it, as in
// SelectFrame. Passing the buffer already held is not treated specially: its old reference is
// released, so the caller must bring a reference of its own or leave the call out. A null buffer
// is never marked as owned.
void MGLSmartImage::ReplaceBuffer(MGLImageBuffer* pBuffer, bool bOwned) {
    MGLImageBuffer* pOld = m_fOwned ? m_pBuffer : nullptr;
    m_pBuffer = pBuffer;
    m_fOwned = pBuffer != nullptr && bOwned;
    if (pOld != nullptr) {
        mglReleaseImageBuffer(pOld);
    }
}

// Takes over the caller's reference; none is added here.
void MGLSmartImage::SetImageBuffer(MGLImageBuffer* pBuffer) {
    ReplaceBuffer(pBuffer, true);
}

// The buffer is not released by this image and must outlive its use here.
void MGLSmartImage::BorrowImageBuffer(MGLImageBuffer* pBuffer) {
    ReplaceBuffer(pBuffer, false);
}

// A single buffer has no animation, so the frame count, sequence length and total time are 0 even
// when there is a picture. To learn whether a buffer is present, use GetImageInfo, which returns 1
// when there is none.
uint32_t MGLSmartImage::GetFrameCount() {
    return 0;
}
uint32_t MGLSmartImage::GetSequenceLength() {
    return 0;
}
uint32_t MGLSmartImage::GetSequenceTable(int32_t*, uint32_t) {
    return 0;
}
uint64_t MGLSmartImage::GetTotalTime() {
    return 0;
}
int32_t MGLSmartImage::FrameFromMilliSec(uint64_t) {
    return 0;
}

// The frame number is ignored; only the side counts. The view replaces the held buffer, so a
// second call starts from the view selected before, not from the original picture. On failure the
// old buffer stays.
int MGLSmartImage::SelectFrame(int32_t, int32_t iSide) {
    if (m_pBuffer == nullptr) {
        return 1;
    }
    MGLImageBuffer* pView = mglCreateImageBufferView(m_pBuffer, nullptr, iSide);
    if (pView == nullptr) {
        return 1;
    }
    ReplaceBuffer(pView, true);
    return 0;
}

// The selection is not remembered: frame and side are reported as 0 whatever SelectFrame was
// given.
int32_t MGLSmartImage::GetSelectedFrame(int32_t* piSide) {
    if (piSide != nullptr) {
        *piSide = 0;
    }
    return 0;
}

int MGLSmartImage::GetImageInfo(MGLImageBufferInfo* pInfo) {
    if (m_pBuffer == nullptr || pInfo == nullptr) {
        return 1;
    }
    mglCopyImageBufferInfo(pInfo, m_pBuffer);
    return 0;
}

// Returns the number of entries written, at most 256. Gray pictures get a computed ramp; for other
// formats without a palette the result is 0 and the caller's array is left untouched.
uint32_t MGLSmartImage::GetPaletteTable(uint32_t* pEntries, uint32_t nCount) {
    if (m_pBuffer == nullptr || pEntries == nullptr) {
        return 0;
    }
    const uint32_t n = std::min<uint32_t>(nCount, 256);
    if ((m_pBuffer->format & formatFlagPalette) && m_pBuffer->pPalette != nullptr) {
        std::memcpy(pEntries, m_pBuffer->pPalette, n * sizeof(uint32_t));
        return n;
    }
    if ((m_pBuffer->format & formatTypeMask) == formatGray) {
        for (uint32_t i = 0; i < n; ++i) {
            // The index is repeated in all four bytes: entry 0x80 becomes 0x80808080 and entry 255
            // becomes 0xFFFFFFFF, so the top byte rises with the gray level too.
            pEntries[i] = i * 0x01010101u;
        }
        return n;
    }
    return 0;
}

// Overwrites an existing palette and never creates one, so a gray picture gives 0 here although
// GetPaletteTable returns a ramp for it. Entries past nCount keep their values.
uint32_t MGLSmartImage::SetPaletteTable(const uint32_t* pEntries, uint32_t nCount) {
    if (m_pBuffer == nullptr || pEntries == nullptr || !(m_pBuffer->format & formatFlagPalette) ||
        m_pBuffer->pPalette == nullptr) {
        return 0;
    }
    const uint32_t n = std::min<uint32_t>(nCount, 256);
    std::memcpy(m_pBuffer->pPalette, pEntries, n * sizeof(uint32_t));
    return n;
}

// Returns the address of the first pixel of the rectangle clipped to the buffer, and fills pInfo
// with the clipped size and the pitches to step with. Null means that nothing was locked and no
// UnlockBuffer is due; after a success UnlockBuffer must follow with the same flags.
void* MGLSmartImage::LockBuffer(MGLImageBufferInfo* pInfo, uint32_t nLockFlags,
                                const MGLRect* pRect) {
    if (m_pBuffer == nullptr || pInfo == nullptr) {
        return nullptr;
    }
    // The edges are inclusive and in 64 bits, so x + width cannot overflow. In a buffer 100 wide,
    // a rectangle at x = -10 of width 30 gives left 0 and right 19, thus 20 columns, and the
    // returned address is that of column 0, not -10.
    int64_t left = 0, top = 0, right = int64_t{m_pBuffer->width} - 1,
            bottom = int64_t{m_pBuffer->height} - 1;
    if (pRect != nullptr) {
        left = std::max<int64_t>(left, pRect->x);
        top = std::max<int64_t>(top, pRect->y);
        right = std::min<int64_t>(right, int64_t{pRect->x} + pRect->width - 1);
        bottom = std::min<int64_t>(bottom, int64_t{pRect->y} + pRect->height - 1);
        if (left > right || top > bottom) {
            return nullptr;
        }
    } else if (right < 0 || bottom < 0) {
        return nullptr;
    }
    MGLImageBuffer* pMemory = nullptr;
    // Write access asks for the pixels through a different call than read access. Either call also
    // sets pMemory, and the pitches below must come from there, because they belong to the
    // returned pixels.
    uint8_t* pPixels = (nLockFlags & lockWrite) ? mglMakeSystemImagePixels(m_pBuffer, &pMemory)
                                                : mglGetSystemImagePixels(m_pBuffer, &pMemory);
    if (pPixels == nullptr) {
        return nullptr;
    }
    // Kept as the caller gave it, not clipped, for FlushBuffer and UnlockBuffer to report as
    // modified.
    m_rectLock = pRect != nullptr ? *pRect : MGLRect{0, 0, m_pBuffer->width, m_pBuffer->height};
    pInfo->format = m_pBuffer->format;
    pInfo->depth = m_pBuffer->depth;
    pInfo->width = static_cast<int32_t>(right - left + 1);
    pInfo->height = static_cast<int32_t>(bottom - top + 1);
    pInfo->ptOrigin = m_pBuffer->ptOrigin;
    pInfo->pitchPixel = pMemory->pitchPixel;
    pInfo->pitchLine = pMemory->pitchLine;
    // The new hold on the memory is taken before the previous one is released, so a block held by
    // both is not let go in between.
    uint8_t* pBlock = mglLockRootImageMemory(m_pBuffer);
    mglReleaseImageMemory(m_pLockMemory);
    m_pLockMemory = pBlock;
    std::atomic_ref<int32_t>(m_nLockCount).fetch_add(1);
    // Below 8 bits per pixel the address can only name a whole byte: at depth 1, left = 10 gives
    // byte 1, and the pixel is the third in that byte, an offset the caller has to handle. At
    // depth 4, left = 6 gives byte 3 exactly. From 8 bits on it is a plain product, such as 5 * 4
    // = 20.
    const int64_t nColumn =
        m_pBuffer->depth < 8 ? left * m_pBuffer->depth / 8 : left * int64_t{pMemory->pitchPixel};
    return pPixels + top * int64_t{pMemory->pitchLine} + nColumn;
}

// Reports the locked rectangle as modified but neither commits the buffer nor ends the lock.
// Without lockWrite there is nothing to report and the call succeeds.
int MGLSmartImage::FlushBuffer(uint32_t nLockFlags) {
    if (m_pBuffer == nullptr) {
        return 1;
    }
    if (nLockFlags & lockWrite) {
        return mglNotifyImageModified(m_pBuffer, &m_rectLock);
    }
    return 0;
}

// Fails when no lock is open, so the count never falls below zero through a stray call.
int MGLSmartImage::UnlockBuffer(uint32_t nLockFlags) {
    if (m_pBuffer == nullptr || std::atomic_ref<int32_t>(m_nLockCount).load() <= 0) {
        return 1;
    }
    std::atomic_ref<int32_t>(m_nLockCount).fetch_sub(1);
    uint8_t* pBlock = m_pLockMemory;
    m_pLockMemory = nullptr;
    mglReleaseImageMemory(pBlock);
    // The flags given to LockBuffer are not stored. A caller that wrote pixels must pass lockWrite
    // again, or the change is neither reported nor committed.
    if (!(nLockFlags & lockWrite)) {
        return 0;
    }
    // The change is reported first and committed second; the result is that of the commit alone.
    mglNotifyImageModified(m_pBuffer, &m_rectLock);
    return mglCommitImageBuffer(m_pBuffer);
}

int MGLSmartImage::ReadFrameBuffer(const MGLImageBufferInfo* pInfo, void* pPixels, int32_t,
                                   int32_t iSide) {
    if (m_pBuffer == nullptr || pInfo == nullptr || pPixels == nullptr) {
        return 1;
    }
    // A temporary buffer record on the stack describes the caller's memory, so the general copy
    // can write straight into it. The pixels stay the caller's and nothing is released for them.
    MGLImageBuffer dst;
    mglInitEmptyImageBuffer(&dst);
    mglInitImageBufferFromInfo(&dst, pInfo);
    dst.pImage = static_cast<uint8_t*>(pPixels);
    if (!(m_pBuffer->format & formatFlagSideBySide)) {
        return mglCopyImageBuffer(&dst, m_pBuffer, 0, 0, nullptr);
    }
    // In a side-by-side picture the wanted half is reached through a short-lived view, released
    // whether or not the copy succeeded.
    MGLImageBuffer* pView = mglCreateImageBufferView(m_pBuffer, nullptr, iSide);
    if (pView == nullptr) {
        return 1;
    }
    const int nResult = mglCopyImageBuffer(&dst, pView, 0, 0, nullptr);
    mglReleaseImageBuffer(pView);
    return nResult;
}

// The view's reference passes to the new image, which releases it in its destructor; the caller
// owns the image. The frame number is ignored.
MGLImageObject* MGLSmartImage::NewReference(const MGLRect* pRect, int32_t, int32_t iSide) {
    if (m_pBuffer == nullptr) {
        return nullptr;
    }
    MGLImageBuffer* pView = mglCreateImageBufferView(m_pBuffer, pRect, iSide);
    if (pView == nullptr) {
        return nullptr;
    }
    auto* pImage = new MGLSmartImage(pView);
    if (pImage == nullptr) {
        mglReleaseImageBuffer(pView);
    }
    return pImage;
}

// The caller's flags choose the shape: packed lines with bufferNonPowerOf2, otherwise power-of-two
// sides. Four-byte pixel alignment is asked for in both cases.
int MGLSmartImage::NormalizeToTexture(uint32_t nBufferFlags) {
    if (m_pBuffer == nullptr) {
        return 1;
    }
    const uint64_t nShape =
        (nBufferFlags & bufferNonPowerOf2) ? imageFlagPackedLine : imageFlagPowerOf2;
    return mglNormalizeImageBuffer(
        m_pBuffer, mglBufferFlagsToImageFlags(nBufferFlags) | imageFlagPixelAlign4 | nShape);
}

int MGLSmartImage::NormalizeToMipmapTexture(uint32_t nBufferFlags) {
    if (m_pBuffer == nullptr) {
        return 1;
    }
    const uint64_t nShape =
        (nBufferFlags & bufferNonPowerOf2) ? imageFlagPackedLine : imageFlagPowerOf2;
    return mglNormalizeImageBuffer(m_pBuffer, mglBufferFlagsToImageFlags(nBufferFlags) |
                                                  imageFlagMipmap | imageFlagPixelAlign4 | nShape);
}

// The flags are not read: the request is for four-byte alignment and power-of-two sides whatever
// the caller passes.
int MGLSmartImage::NormalizeToRenderTarget(uint32_t) {
    if (m_pBuffer == nullptr) {
        return 1;
    }
    return mglNormalizeImageBuffer(m_pBuffer, imageFlagPixelAlign4 | imageFlagPowerOf2);
}

int MGLSmartImage::DenormalizeForTexture(uint32_t nBufferFlags) {
    if (m_pBuffer == nullptr) {
        return 1;
    }
    // Only flags that are both requested and present now are considered; when none are, there is
    // nothing to undo and the call succeeds.
    const uint32_t nCommon = nBufferFlags & GetBufferFlags();
    if (nCommon == 0) {
        return 0;
    }
    // The mask limits what can be undone: a requested flag that maps to bits outside it is left as
    // it is.
    const uint64_t nBits = mglBufferFlagsToImageFlags(nCommon) & 0x18F00;
    if (nBits == 0) {
        return 0;
    }
    MGLImageBuffer* pRoot = mglImageBufferRoot(m_pBuffer);
    // The buffer and its root both lose the bits and their interfaces. When the buffer is the root
    // it is visited twice, and the second round finds the bits already cleared.
    for (MGLImageBuffer* p : {m_pBuffer, pRoot}) {
        p->nFlags &= ~nBits;
        mglRemoveAllImageBufferInterfaces(p);
    }
    return 0;
}

// The old buffer goes first, so after any failure the image is empty rather than unchanged, and
// pInfo must not point into the buffer held so far. The frame count and duration are ignored.
int MGLSmartImage::CreateBuffer(const MGLImageBufferInfo* pInfo, uint32_t nBufferFlags, uint32_t,
                                uint64_t) {
    ReleaseBuffer();
    if (pInfo == nullptr) {
        return 1;
    }
    uint64_t nFlags = mglBufferFlagsToImageFlags(nBufferFlags);
    if (nBufferFlags & (bufferForTexture | bufferForRenderTarget)) {
        // A render target takes the first value with or without bufferNonPowerOf2, even when it is
        // also a texture; only a plain texture without that flag takes the second.
        nFlags |= (nBufferFlags & (bufferNonPowerOf2 | bufferForRenderTarget)) ? 0x5 : 0x3;
    }
    if (nBufferFlags & bufferOnDeviceOnly) {
        nFlags |= 0x38;
    }
    MGLImageBuffer* pBuffer = mglCreateImageBuffer(pInfo, static_cast<int32_t>(nFlags));
    if (pBuffer == nullptr) {
        return 1;
    }
    ReplaceBuffer(pBuffer, true);
    return 0;
}

void MGLSmartImage::ReleaseBuffer() {
    ReplaceBuffer(nullptr, false);
}

// The flags are worked out from the buffer's present state, not remembered from CreateBuffer. A
// buffer without pixel memory counts as device-only, and one with four-byte alignment is reported
// as a texture, together with bufferNonPowerOf2 when its power-of-two flag is not set.
uint32_t MGLSmartImage::GetBufferFlags() {
    if (m_pBuffer == nullptr) {
        return 0;
    }
    uint32_t n = mglImageFlagsToBufferFlags(m_pBuffer->nFlags);
    if (m_pBuffer->pImage == nullptr) {
        n |= bufferOnDeviceOnly;
    }
    if (m_pBuffer->nFlags & imageFlagPixelAlign4) {
        n |= (m_pBuffer->nFlags & imageFlagPowerOf2) ? bufferForTexture
                                                     : (bufferForTexture | bufferNonPowerOf2);
    }
    return n;
}

void MGLSmartImage::SetSequenceTable(const int32_t*, uint32_t) {}

// Changes the origin of this buffer only; its parents keep theirs.
void MGLSmartImage::SetImageOrigin(int32_t x, int32_t y) {
    if (m_pBuffer != nullptr) {
        m_pBuffer->ptOrigin = MGLPoint{x, y};
    }
}

void MGLSmartImage::SetAnimationDuration(int32_t) {}

int MGLSmartImage::NormalizeFormat(uint32_t nFormat, uint32_t nDepth, uint32_t nOptions,
                                   uint32_t nMaxWidth, uint32_t nMaxHeight) {
    if (m_pBuffer == nullptr) {
        return 1;
    }
    MGLImageBuffer* pNew =
        mglNormalizeImageBufferFormat(m_pBuffer, nFormat, nDepth, nOptions, nMaxWidth, nMaxHeight);
    // When the call hands back the same buffer, replacing it would release the reference still in
    // use, so that case is left out.
    if (pNew != nullptr && pNew != m_pBuffer) {
        ReplaceBuffer(pNew, true);
    }
    return 0;
}

// Works for exactly one frame. The new image shows the whole root, and pRects[0] receives this
// picture's place in it: a 64 x 64 view at x = 128 gives (128, 0, 64, 64).
MGLImageObject* MGLSmartImage::NewAnimationReference(MGLRect* pRects, uint32_t nCount) {
    if (m_pBuffer == nullptr || nCount != 1 || pRects == nullptr) {
        return nullptr;
    }
    pRects[0] = mglImageBufferPosition(m_pBuffer);
    MGLImageBuffer* pRoot = mglImageBufferRoot(m_pBuffer);
    // The root comes without a reference of its own, and the new image will release one, so it is
    // added here.
    mglAddRefImageBuffer(pRoot);
    auto* pImage = new MGLSmartImage(pRoot);
    if (pImage == nullptr) {
        mglReleaseImageBuffer(pRoot);
    }
    return pImage;
}

int MGLSmartImage::GetBufferPosition(MGLRect* pRect, int32_t) {
    if (m_pBuffer == nullptr) {
        if (pRect != nullptr) {
            *pRect = MGLRect{0, 0, 0, 0};
        }
        return 1;
    }
    if (pRect != nullptr) {
        *pRect = mglImageBufferPosition(m_pBuffer);
    }
    return 0;
}

// The image of a root is kept on an interface of that root, so repeated calls return the same
// object. It belongs there and the caller must not delete it.
MGLImageObject* MGLSmartImage::SourceImageOfRoot(MGLImageBuffer* pRoot) {
    auto* pInterface = vslDynamicCast<MGLImageObjectBufferInterface>(
        mglFindImageBufferInterface(pRoot, bufferInterfaceImageObject, nullptr, nullptr, true));
    if (pInterface != nullptr && pInterface->GetImage() != nullptr) {
        return pInterface->GetImage();
    }
    auto* pImage = new MGLSmartImage;
    if (pImage == nullptr) {
        return nullptr;
    }
    // Borrowed, not owned: the image hangs on the root's own interface, and a counted reference
    // would let the root keep itself alive.
    pImage->BorrowImageBuffer(pRoot);
    if (pInterface == nullptr) {
        pInterface = new MGLImageObjectBufferInterface(pImage, true);
        if (pInterface == nullptr) {
            delete pImage;
            return nullptr;
        }
        mglPushImageBufferInterface(pRoot, pInterface);
    } else {
        // An interface that has lost its image is filled again instead of adding a second one to
        // the root.
        pInterface->SetImage(pImage, true);
    }
    return pImage;
}

// The result is either this very image, when its buffer is the root, or the one kept for the root.
// Unlike the result of NewReference, it is not the caller's to delete.
MGLImageObject* MGLSmartImage::GetBufferSourceImage(MGLRect* pRect, int32_t) {
    if (m_pBuffer == nullptr) {
        if (pRect != nullptr) {
            pRect->width = 0;
            pRect->height = 0;
        }
        return nullptr;
    }
    if (pRect != nullptr) {
        *pRect = mglImageBufferPosition(m_pBuffer);
    }
    MGLImageBuffer* pRoot = mglImageBufferRoot(m_pBuffer);
    if (pRoot == m_pBuffer) {
        return this;
    }
    return SourceImageOfRoot(pRoot);
}

MGLImageBufferInterface* MGLSmartImage::GetBufferInterface(uint32_t nKind,
                                                           MGLImageBuffer** ppBuffer,
                                                           MGLRect* pRect, bool bThisOnly) {
    if (m_pBuffer == nullptr) {
        return nullptr;
    }
    // Found and held in one lock, so that no other thread deletes it before
    // the commit.
    MGLImageBufferInterface* p;
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        p = mglFindImageBufferInterface(m_pBuffer, nKind, ppBuffer, pRect, bThisOnly);
        mglHoldImageBufferInterface(p);
    }
    // The commit runs after the global lock is released; until mglLeaveImageBufferInterface, the
    // hold taken above protects the interface in its place.
    if (p != nullptr) {
        p->CommitBuffer(m_pBuffer);
        mglLeaveImageBufferInterface(p);
    }
    return p;
}

bool MGLSmartImage::AttachBufferInterface(MGLImageBufferInterface* pInterface, bool bToRoot) {
    if (m_pBuffer == nullptr || pInterface == nullptr) {
        return false;
    }
    mglPushImageBufferInterface(bToRoot ? mglImageBufferRoot(m_pBuffer) : m_pBuffer, pInterface);
    return true;
}

// AttachBufferInterface may have put the interface on this buffer or on the root, so both are
// tried, the nearer one first. Views in between are not searched.
bool MGLSmartImage::DetachBufferInterface(MGLImageBufferInterface* pInterface) {
    if (m_pBuffer == nullptr) {
        return false;
    }
    return mglUnlinkImageBufferInterface(m_pBuffer, pInterface) ||
           mglUnlinkImageBufferInterface(mglImageBufferRoot(m_pBuffer), pInterface);
}

// Only reports the change; FlushImageObject does the commit. A write unlock does both.
int MGLSmartImage::FlushRect(const MGLRect* pRect) {
    return m_pBuffer != nullptr ? mglNotifyImageModified(m_pBuffer, pRect) : 1;
}

int MGLSmartImage::FlushImageObject() {
    return m_pBuffer != nullptr ? mglCommitImageBuffer(m_pBuffer) : 1;
}

int MGLSmartImage::ReadBackBufferInterface(uint32_t nKind) {
    if (m_pBuffer == nullptr) {
        return 1;
    }
    MGLImageBuffer* pLevel = m_pBuffer;
    MGLImageBufferInterface* p;
    {
        // The search and the hold share one lock, so the interface cannot be removed between them.
        // This buffer is searched first, then the root, and pLevel follows, because ReadBackBuffer
        // must get the buffer on which the interface was found.
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        p = mglFindImageBufferInterface(m_pBuffer, nKind, nullptr, nullptr, true);
        if (p == nullptr) {
            pLevel = mglImageBufferRoot(m_pBuffer);
            p = mglFindImageBufferInterface(pLevel, nKind, nullptr, nullptr, true);
        }
        mglHoldImageBufferInterface(p);
    }
    if (p == nullptr) {
        return 1;
    }
    mglNotifyImageModified(m_pBuffer, nullptr);
    p->ReadBackBuffer(pLevel, 0);
    mglLeaveImageBufferInterface(p);
    return 0;
}

// Succeeds whether or not an interface of the kind was there; 1 only means that the image has no
// buffer.
int MGLSmartImage::ReleaseBufferInterface(uint32_t nKind) {
    if (m_pBuffer == nullptr) {
        return 1;
    }
    mglRemoveImageBufferInterface(m_pBuffer, nKind);
    return 0;
}

int MGLSmartImage::NotifyBufferInterfaces(uint32_t nValue) {
    return m_pBuffer != nullptr ? mglNotifyImageParameter(m_pBuffer, nValue) : 1;
}

MGLImageObject* MGLSmartImage::GetImageObject() {
    return this;
}

// No reference is added: the pointer is good only until this image replaces or releases its
// buffer, which SelectFrame, NormalizeFormat and CreateBuffer can do.
MGLImageBuffer* MGLSmartImage::GetImageBuffer() {
    return m_pBuffer;
}

}  // namespace MirelGL
