// Buffer normalisation.
#include "common/image/mgl_image_normalize.h"

#include <algorithm>
#include <cstring>

#include "common/image/mgl_image_buffer_interface.h"
#include "common/image/mgl_image_convert.h"
#include "common/system/s_synchronism.h"

namespace MirelGL {

namespace {

// The root of a record and the record's place in it.
struct RootPlace {
    MGLImageBuffer* pRoot;
    int64_t x, y;
};

RootPlace FindRoot(MGLImageBuffer* pBuffer) {
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    RootPlace place{pBuffer, 0, 0};
    // Each view's offset is relative to its parent, so they add up: a view at (10, 5) inside a
    // view at (20, 30) of the root lies at (30, 35).
    while (place.pRoot->pParent != nullptr) {
        place.x += place.pRoot->rectClip.x;
        place.y += place.pRoot->rectClip.y;
        place.pRoot = place.pRoot->pParent;
    }
    return place;
}

constexpr uint64_t kDeviceFormatBits = 0x7F000000;

}  // namespace

// The whole root is rebuilt, not just the record, and the record is then rebound to its old place
// in the new root. Returns 0 when the layout already fits or was rebuilt, else 1.
int mglNormalizeImageBuffer(MGLImageBuffer* pBuffer, uint64_t nFlags) {
    if (pBuffer == nullptr) {
        return 1;
    }
    const RootPlace place = FindRoot(pBuffer);
    MGLImageBuffer* pRoot = place.pRoot;
    int64_t nPixelBytes = pRoot->pitchPixel;
    if (nFlags & imageFlagPixelAlign4) {
        // Rounds up to a multiple of four: 3 becomes 4, and 4 stays.
        nPixelBytes = (nPixelBytes + 3) & ~int64_t{3};
    }
    int64_t nWidth = pRoot->width, nHeight = pRoot->height;
    bool bRepack = false;
    if (nFlags & imageFlagPowerOf2) {
        nWidth = mglNextPowerOf2(static_cast<uint32_t>(nWidth));
        nHeight = mglNextPowerOf2(static_cast<uint32_t>(nHeight));
    } else if (nFlags & imageFlagPackedLine) {
        // Looked at only without the power-of-two flag. A row of 5 pixels of 3 bytes with a pitch
        // of 16 instead of 15 needs repacking.
        bRepack = pRoot->pitchLine != nWidth * pRoot->pitchPixel;
    }
    // Mip levels and device formats are marks on the record and its root.
    const uint64_t nMarks = nFlags & (imageFlagMipmap | imageFlagDeviceFormat);
    // Marked before any return below, so the flags are set even when the layout needs no change.
    // For a root record both passes hit the same record, which does no harm.
    for (MGLImageBuffer* p : {pBuffer, pRoot}) {
        p->nFlags |= nMarks;
        if (nFlags & imageFlagDeviceFormat) {
            // The device format is one field, so the old value is cleared first; merging the bits
            // of two values would give a third.
            p->nFlags = (p->nFlags & ~kDeviceFormatBits) | (nFlags & kDeviceFormatBits);
        }
    }
    if (nWidth == pRoot->width && nHeight == pRoot->height && nPixelBytes == pRoot->pitchPixel &&
        !bRepack) {
        return 0;
    }
    if (nWidth > MGL_IMAGE_MAX_SIDE || nHeight > MGL_IMAGE_MAX_SIDE || nPixelBytes > 16) {
        return 1;
    }
    MGLImageBufferInfo info;
    mglInitImageBufferInfo(&info);
    info.format = pRoot->format;
    info.width = static_cast<int32_t>(nWidth);
    info.height = static_cast<int32_t>(nHeight);
    // The depth follows the widened pixel: 24-bit pixels aligned to four bytes become 32-bit ones,
    // and the converter unpacks them.
    info.depth = static_cast<uint32_t>(8 * nPixelBytes);
    info.ptOrigin = pRoot->ptOrigin;
    info.colorClip = pRoot->colorClip;
    info.pitchPixel = static_cast<int32_t>(nPixelBytes);
    info.pitchLine = static_cast<int32_t>(nWidth * nPixelBytes);
    uint64_t nCreateFlags = pBuffer->nFlags;
    // A root without pixels gets a new root without pixels, so nothing is converted below.
    if (pRoot->pImage == nullptr) {
        nCreateFlags |= imageFlagNoBuffer;
    }
    MGLImageBuffer* pNew = mglCreateImageBuffer(&info, static_cast<int32_t>(nCreateFlags));
    if (pNew == nullptr) {
        return 1;
    }
    if (pRoot->pImage != nullptr && pNew->pImage != nullptr) {
        // The old image lands at its old size in the top left corner; this call does not write the
        // area added by larger sides.
        mglConvertImageBuffer(pNew, pRoot, 0, 0, nullptr);
    }
    if (pRoot->pPalette != nullptr && pNew->pPalette != nullptr) {
        // 256 entries of four bytes, one for each 8-bit index.
        std::memcpy(pNew->pPalette, pRoot->pPalette, 1024);
    }
    mglDropImageBufferInterfacesOnReformat(pBuffer);
    // The record becomes a view of its own place in the new root; what it
    // held goes (views of an old root keep its blocks).
    const MGLRect rect{static_cast<int32_t>(place.x), static_cast<int32_t>(place.y), pBuffer->width,
                       pBuffer->height};
    const int nResult = mglRebindImageBufferView(pBuffer, pNew, &rect);
    // Released before the result is tested, so a failed rebind does not leak the new root.
    mglReleaseImageBuffer(pNew);
    if (nResult != 0) {
        return 1;
    }
    return pBuffer->width > 0 && pBuffer->height > 0 ? 0 : 1;
}

// May return pBuffer itself, a new record or a view, so the caller must compare pointers to know
// whether it received something of its own to release. Zero for format or depth keeps the record's
// value.
MGLImageBuffer* mglNormalizeImageBufferFormat(MGLImageBuffer* pBuffer, uint32_t nFormat,
                                              uint32_t nDepth, uint32_t nOptions,
                                              uint32_t nMaxWidth, uint32_t nMaxHeight) {
    if (pBuffer == nullptr) {
        return nullptr;
    }
    if (nFormat == 0) {
        nFormat = pBuffer->format;
    }
    if (nDepth == 0) {
        nDepth = pBuffer->depth;
    }
    MGLImageBuffer* pResult = pBuffer;
    bool bNew = false;
    if (nFormat != pBuffer->format || nDepth != pBuffer->depth) {
        MGLImageBufferInfo info;
        mglCopyImageBufferInfo(&info, pBuffer);
        info.reserved = 0;
        info.format = nFormat;
        info.depth = nDepth;
        // The pitches follow the new depth, so the converter's packed rows
        // fill them.
        info.pitchPixel = 0;
        info.pitchLine = 0;
        // The record's flags go with it, its device shape included: a record
        // made for a texture (4-byte pixels, power-of-two sides or packed
        // rows) stays one in its new format.
        pResult = mglCreateImageBuffer(&info, static_cast<int32_t>(pBuffer->nFlags));
        if (pResult == nullptr) {
            return nullptr;
        }
        bNew = true;
        if (pBuffer->pImage != nullptr && pResult->pImage != nullptr) {
            mglConvertImageBuffer(pResult, pBuffer, 0, 0, nullptr);
        }
    }
    // Without this option bit the size limits are ignored.
    if (!(nOptions & 0x2)) {
        return pResult;
    }
    const uint32_t nKeptWidth = std::min(static_cast<uint32_t>(pResult->width), nMaxWidth);
    const uint32_t nKeptHeight = std::min(static_cast<uint32_t>(pResult->height), nMaxHeight);
    if (nKeptWidth == static_cast<uint32_t>(pResult->width) &&
        nKeptHeight == static_cast<uint32_t>(pResult->height)) {
        return pResult;
    }
    // Option 0x4 keeps the bottom rows instead of the top ones: of 100 rows with a limit of 40,
    // the view starts at row 60.
    const int32_t y = (nOptions & 0x4) ? pResult->height - static_cast<int32_t>(nKeptHeight) : 0;
    const MGLRect rect{0, y, static_cast<int32_t>(nKeptWidth), static_cast<int32_t>(nKeptHeight)};
    MGLImageBuffer* pView = mglCreateImageBufferView(pResult, &rect, 0);
    // The view keeps the new record alive as its parent, so the local reference goes, also when
    // making the view failed. A pBuffer used directly belongs to the caller and is not released.
    if (bNew) {
        mglReleaseImageBuffer(pResult);
    }
    return pView;
}

}  // namespace MirelGL
