// Image buffer records: creation, views, reference counts, clipping and the
// counted pixel blocks.
#include "common/image/mgl_image_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "common/kernels/vsl_processor.h"
#include "common/image/mgl_image_buffer_interface.h"
#include "common/system/s_allocator_hooks.h"
#include "common/system/s_synchronism.h"

namespace MirelGL {

namespace {

// A pixel block: a count and a byte size, then the pixels.
constexpr size_t kBlockHeader = 8;

// The pointer must be one that mglAllocImageMemory returned. A view's pImage may have been moved
// into the block, and eight bytes before it there would be pixels instead of the count.
int32_t* BlockCountOf(uint8_t* pPixels) {
    return reinterpret_cast<int32_t*>(pPixels - kBlockHeader);
}

// (x, y, width, height) as an inclusive rectangle, in 64 bits so that no
// corner overflows.
struct WideBounds {
    int64_t left, top, right, bottom;
};

// With x = 10 and width = 5 the columns are 10 to 14. A width of 0 gives right = 9, one less than
// left, which Intersect reports as empty.
WideBounds BoundsOf(const MGLRect& r) {
    return {r.x, r.y, int64_t{r.x} + r.width - 1, int64_t{r.y} + r.height - 1};
}

// Narrows pRect in place and returns false when nothing is left. pRect then holds crossed corners,
// so callers must not use it after a false result.
bool Intersect(WideBounds* pRect, const WideBounds& other) {
    pRect->left = std::max(pRect->left, other.left);
    pRect->top = std::max(pRect->top, other.top);
    pRect->right = std::min(pRect->right, other.right);
    pRect->bottom = std::min(pRect->bottom, other.bottom);
    return pRect->left <= pRect->right && pRect->top <= pRect->bottom;
}

// The record comes from the hooked allocator, so it is built in place and must go back through
// FreeRecord. It holds nothing yet, and the caller sets nRefCount.
MGLImageBuffer* AllocateRecord() {
    void* p = vsl_stub_malloc(sizeof(MGLImageBuffer));
    if (p == nullptr) {
        return nullptr;
    }
    auto* pBuffer = new (p) MGLImageBuffer;
    mglInitEmptyImageBuffer(pBuffer);
    return pBuffer;
}

// Frees only the record's own storage. Anything it holds must first be dropped with
// ReleaseHoldings, or those counts are never given back.
void FreeRecord(MGLImageBuffer* pBuffer) {
    vsl_stub_free(pBuffer);
}

// The root of a record: itself, or the end of its parent chain.
MGLImageBuffer* RootOf(MGLImageBuffer* pBuffer) {
    while (pBuffer->pParent != nullptr) {
        pBuffer = pBuffer->pParent;
    }
    return pBuffer;
}

// Palettes come from mglAllocImageMemory too, so they carry the same hidden count and go through
// the same add and release functions.
uint8_t* PaletteBlockOf(uint32_t* pPalette) {
    return reinterpret_cast<uint8_t*>(pPalette);
}

// Drops what a record holds: its parent reference and the root's blocks it
// kept, or its own palette and pixel block.
void ReleaseHoldings(MGLImageBuffer* pBuffer) {
    // A view's pImage and pPalette only point into blocks of its root, so they are not released
    // here. Its own counts are those on pHeldImage and pHeldPalette, which keep the blocks alive
    // even if releasing the parent frees the root.
    if (pBuffer->pParent != nullptr) {
        mglReleaseImageBuffer(pBuffer->pParent);
    } else {
        mglReleaseImageMemory(PaletteBlockOf(pBuffer->pPalette));
        mglReleaseImageMemory(pBuffer->pImage);
    }
    mglReleaseImageMemory(pBuffer->pHeldImage);
    mglReleaseImageMemory(PaletteBlockOf(pBuffer->pHeldPalette));
    // Clearing the pointers lets the record be filled again, as mglRebindImageBufferView does,
    // without a second release of the same blocks.
    pBuffer->pParent = nullptr;
    pBuffer->pPalette = nullptr;
    pBuffer->pImage = nullptr;
    pBuffer->pHeldImage = nullptr;
    pBuffer->pHeldPalette = nullptr;
}

// A counted view keeps the blocks of its root that it points into.
void HoldRootBlocks(MGLImageBuffer* pView, MGLImageBuffer* pRoot) {
    // Takes the root's pointers, not the view's, because the count can only be found from the
    // start of a block. A root without pixels or palette gives null, which the add functions
    // ignore.
    pView->pHeldImage = pRoot->pImage;
    pView->pHeldPalette = pRoot->pPalette;
    mglAddRefImageMemory(pView->pHeldImage);
    mglAddRefImageMemory(PaletteBlockOf(pView->pHeldPalette));
}

// Bytes from a row's start to pixel x: whole pixels, or for sub-byte depths
// the byte that holds the pixel's first bit.
int64_t ByteOffsetOf(const MGLImageBuffer& b, int64_t x) {
    // At depth 4, pixel 3 starts at bit 12, so the result is byte 1. At a pixel pitch of 3 bytes,
    // pixel 10 starts at byte 30.
    return b.depth < 8 ? x * b.depth / 8 : x * b.pitchPixel;
}

// The count is changed atomically, so callers need not hold the global lock for it.
void AddRef(MGLImageBuffer* pBuffer) {
    std::atomic_ref<int32_t>(pBuffer->nRefCount).fetch_add(1);
}

}  // namespace

void mglInitImageBufferInfo(MGLImageBufferInfo* pInfo) {
    std::memset(pInfo, 0, sizeof(*pInfo));
}

void mglInitEmptyImageBuffer(MGLImageBuffer* pBuffer) {
    *pBuffer = MGLImageBuffer{};
    pBuffer->nLayerCount = 1;
}

// Overwrites every pointer without releasing anything, so the record must not hold blocks or a
// parent on entry. The reserved field is left for the caller to set, and the reference count
// starts at 0.
void mglInitImageBufferFromInfo(MGLImageBuffer* pBuffer, const MGLImageBufferInfo* pInfo) {
    pBuffer->format = pInfo->format;
    pBuffer->depth = pInfo->depth;
    pBuffer->width = pInfo->width;
    pBuffer->height = pInfo->height;
    pBuffer->ptOrigin = pInfo->ptOrigin;
    pBuffer->colorClip = pInfo->colorClip;
    pBuffer->pitchPixel = pInfo->pitchPixel;
    pBuffer->pitchLine = pInfo->pitchLine;
    pBuffer->pPalette = nullptr;
    pBuffer->pImage = nullptr;
    pBuffer->nFlags = 0;
    pBuffer->pInterface = nullptr;
    pBuffer->pParent = nullptr;
    pBuffer->rectClip = MGLRect{};
    pBuffer->nRefCount = 0;
    pBuffer->nLayerCount = 1;
    pBuffer->nLayerWidth = 0;
    pBuffer->nLayerHeight = 0;
    pBuffer->pHeldImage = nullptr;
    pBuffer->pHeldPalette = nullptr;
}

// Copies only the description. Palette, pixel pointer, flags and parent stay behind, so the result
// holds no reference to the record.
void mglCopyImageBufferInfo(MGLImageBufferInfo* pInfo, const MGLImageBuffer* pBuffer) {
    pInfo->format = pBuffer->format;
    pInfo->depth = pBuffer->depth;
    pInfo->width = pBuffer->width;
    pInfo->height = pBuffer->height;
    pInfo->ptOrigin = pBuffer->ptOrigin;
    pInfo->colorClip = pBuffer->colorClip;
    pInfo->pitchPixel = pBuffer->pitchPixel;
    pInfo->pitchLine = pBuffer->pitchLine;
}

// Corners are inclusive: rectangles that share just column 4 still meet in an area one pixel wide.
// An empty result is stored as right and bottom of -1, which makes width and height 0.
bool mglIntersectRect(MGLBoundRect* pRect, const MGLBoundRect* pOther) {
    MGLBoundRect r;
    r.left = std::max(pRect->left, pOther->left);
    r.top = std::max(pRect->top, pOther->top);
    r.right = std::min(pRect->right, pOther->right);
    r.bottom = std::min(pRect->bottom, pOther->bottom);
    if (r.left > r.right || r.top > r.bottom) {
        *pRect = MGLBoundRect{0, 0, -1, -1};
        return false;
    }
    *pRect = r;
    return true;
}

// Fills pView with a clipped window on pSource but takes no reference. The count, interface and
// held blocks of pView are not touched, so a caller that wants a lasting view must set the parent
// and counts itself.
bool mglSetImageBufferView(MGLImageBuffer* pView, const MGLImageBuffer* pSource,
                           const MGLRect* pRect) {
    const MGLImageBuffer source = *pSource;  // pView may be pSource
    pView->format = source.format;
    pView->depth = source.depth;
    pView->width = source.width;
    pView->height = source.height;
    pView->ptOrigin = source.ptOrigin;
    pView->colorClip = source.colorClip;
    pView->pitchPixel = source.pitchPixel;
    pView->pitchLine = source.pitchLine;
    pView->pPalette = source.pPalette;
    pView->pImage = source.pImage;
    pView->nFlags = source.nFlags;
    pView->pParent = nullptr;
    // The rectangle is cut to the source: x = -10 with width 30 covers -10 to 19 and becomes 0 to
    // 19, a view 20 pixels wide.
    WideBounds r = BoundsOf(*pRect);
    if (!Intersect(&r, WideBounds{0, 0, int64_t{source.width} - 1, int64_t{source.height} - 1})) {
        pView->width = 0;
        pView->height = 0;
        return false;
    }
    pView->width = static_cast<int32_t>(r.right - r.left + 1);
    pView->height = static_cast<int32_t>(r.bottom - r.top + 1);
    if (pView->pImage != nullptr) {
        // With a line pitch of 40 and a pixel pitch of 4, a view starting at (2, 3) begins 3 * 40
        // + 2 * 4 = 128 bytes into the source.
        pView->pImage += r.top * source.pitchLine + ByteOffsetOf(source, r.left);
    }
    // Stores the rectangle after clipping, in the source's coordinates. Later views of this view
    // are placed and limited by it.
    pView->rectClip = MGLRect{static_cast<int32_t>(r.left), static_cast<int32_t>(r.top),
                              pView->width, pView->height};
    return true;
}

// Copies the pointers without counting them, so the copy may only be used while pSrc keeps them
// alive and must not be given to mglReleaseImageBuffer. The destination keeps its own reserved
// value.
MGLImageBuffer* mglCopyImageBufferRecord(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc) {
    const uint32_t nReserved = pDst->reserved;
    *pDst = *pSrc;
    pDst->reserved = nReserved;
    pDst->nRefCount = 0;
    // The copy holds nothing.
    pDst->pHeldImage = nullptr;
    pDst->pHeldPalette = nullptr;
    return pDst;
}

// Works out all sizes in 64 bits before allocating anything, then makes the record, the palette
// and the pixels. The caller gets one reference, either to the root itself or to a view of a
// larger root, and null on any failure.
MGLImageBuffer* mglCreateImageBuffer(const MGLImageBufferInfo* pInfo, int32_t nFlags) {
    if (pInfo == nullptr || pInfo->width < 0 || pInfo->height < 0 ||
        pInfo->width > MGL_IMAGE_MAX_SIDE || pInfo->height > MGL_IMAGE_MAX_SIDE) {
        return nullptr;
    }
    // The flags are sign-extended, so a negative nFlags also sets the upper 32 bits.
    uint64_t nRecordFlags = static_cast<uint64_t>(int64_t{nFlags});
    uint32_t nFormat = pInfo->format;
    uint32_t nDepth = pInfo->depth;
    if ((nFormat & formatTypeMask) == formatDefaultRGBA) {
        nFormat = formatARGB;
        nDepth = 32;
        nRecordFlags &= ~uint64_t{imageFlagPixelAlign4};
    }
    // Raising the depth to 32 here, before the pitches are derived, is what makes each pixel take
    // at least 4 bytes.
    if (nRecordFlags & imageFlagPixelAlign4) {
        nDepth = 32;
    }
    const bool bSideBySide = (nFormat & formatFlagSideBySide) != 0;
    // A side-by-side root rounded to powers of two would put its second side
    // past the rows it has.
    if (bSideBySide && (nRecordFlags & imageFlagPowerOf2)) {
        return nullptr;
    }
    // A side-by-side pair keeps a pixel on each side even when asked for none.
    int64_t nWidth = bSideBySide ? 2 * std::max<int64_t>(pInfo->width, 1) : pInfo->width;
    int64_t nHeight = pInfo->height;
    // Sub-byte pixels are addressed by their bits, one byte a pixel at most.
    const int64_t nPitchPixel =
        nDepth < 8 ? 1 : std::max<int64_t>(pInfo->pitchPixel, (int64_t{nDepth} + 7) / 8);
    // A row holds its pixels at the derived size and at the pixel pitch.
    int64_t nMinimalRow = (nWidth * nDepth + 7) / 8;
    // A pixel pitch may be wider than the depth needs: 10 pixels of 24 bits take 30 bytes at pitch
    // 3 but 40 at pitch 4, and the row must hold the larger.
    if (nDepth >= 8) {
        nMinimalRow = std::max(nMinimalRow, nWidth * nPitchPixel);
    }
    int64_t nPitchLine = pInfo->pitchLine;
    // A requested line pitch that is long enough is kept as it is. A shorter one is replaced by
    // the minimal row rounded up to 8 bytes, so 30 becomes 32.
    if (nPitchLine < nMinimalRow) {
        nPitchLine = (nMinimalRow + 7) & ~int64_t{7};
    }
    // For a side-by-side image nWidth counts both sides while the record stores one: a width of
    // 100 gives rows of 200 pixels and a stored width of 100.
    int64_t nStoredWidth = bSideBySide ? nWidth / 2 : pInfo->width, nStoredHeight = pInfo->height;
    if (nRecordFlags & imageFlagPowerOf2) {
        // A 100 by 60 image gets a 128 by 64 root, and the caller later receives a 100 by 60 view
        // of it. The requested line pitch is dropped.
        nWidth = mglNextPowerOf2(static_cast<uint32_t>(nWidth));
        nHeight = mglNextPowerOf2(static_cast<uint32_t>(nHeight));
        nStoredWidth = nWidth;
        nStoredHeight = nHeight;
        nPitchLine = nPitchPixel * nWidth;
    } else if (nRecordFlags & imageFlagPackedLine) {
        // Packed rows lose both the rounding and any longer pitch that was requested, so a 30-byte
        // row stays 30 bytes.
        nPitchLine = nMinimalRow;
    }
    // An empty side is stored as one pixel, so that a real block exists. mglNextPowerOf2 returns 0
    // for 0, so this must come after the rounding.
    if (nWidth == 0) {
        nWidth = 1;
        nStoredWidth = 1;
        nPitchLine = nPitchPixel;
    }
    if (nHeight == 0) {
        nHeight = 1;
        nStoredHeight = 1;
    }
    const int64_t nBlockBytes = nPitchLine * nHeight;
    // The record keeps both pitches in 32 bits, so larger values are refused before the casts
    // below. The block limit leaves room for the header, and is not applied when no pixels are
    // allocated.
    if (nPitchPixel > INT32_MAX || nPitchLine > INT32_MAX ||
        (!(nRecordFlags & imageFlagNoBuffer) &&
         nBlockBytes > MGL_IMAGE_MAX_BLOCK_BYTES - int64_t{kBlockHeader})) {
        return nullptr;
    }

    MGLImageBuffer* pBuffer = AllocateRecord();
    if (pBuffer == nullptr) {
        return nullptr;
    }
    mglInitImageBufferFromInfo(pBuffer, pInfo);
    pBuffer->reserved = 0;
    pBuffer->nFlags = nRecordFlags;
    pBuffer->format = nFormat;
    pBuffer->depth = nDepth;
    pBuffer->width = static_cast<int32_t>(nStoredWidth);
    pBuffer->height = static_cast<int32_t>(nStoredHeight);
    pBuffer->pitchPixel = static_cast<int32_t>(nPitchPixel);
    pBuffer->pitchLine = static_cast<int32_t>(nPitchLine);
    if (nFormat & formatFlagPalette) {
        auto* pPalette = reinterpret_cast<uint32_t*>(mglAllocImageMemory(256 * sizeof(uint32_t)));
        if (pPalette == nullptr) {
            // The record holds nothing at this point, so freeing its storage is enough. When the
            // pixels fail further down, the palette must be released first.
            FreeRecord(pBuffer);
            return nullptr;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            // The default palette is a grey ramp with all four bytes equal to the index: entry
            // 0x80 is 0x80808080.
            pPalette[i] = i * 0x01010101u;
        }
        pBuffer->pPalette = pPalette;
    }
    if (!(nRecordFlags & imageFlagNoBuffer)) {
        uint8_t* pPixels = mglAllocImageMemory(static_cast<size_t>(nBlockBytes));
        if (pPixels == nullptr) {
            ReleaseHoldings(pBuffer);
            FreeRecord(pBuffer);
            return nullptr;
        }
        vslFillMemory(pPixels, 0, static_cast<size_t>(nBlockBytes));
        pBuffer->pImage = pPixels;
    }
    // A zero side was stored as 1 on both sides of the comparison.
    const int32_t nAskedWidth = std::max(pInfo->width, 1),
                  nAskedHeight = std::max(pInfo->height, 1);
    // nWidth still counts both sides here, so a side-by-side root never matches the asked width
    // and is always returned through a view of its first side.
    if (nWidth == nAskedWidth && nHeight == nAskedHeight) {
        pBuffer->nRefCount = 1;
        return pBuffer;
    }
    // The larger root is held by the view alone.
    const MGLRect rect{0, 0, nAskedWidth, nAskedHeight};
    // The root's count is still 0 and the view adds the only reference, so releasing the view also
    // frees the root. If no view can be made, nothing else refers to the root and it is freed
    // directly.
    MGLImageBuffer* pView = mglCreateImageBufferView(pBuffer, &rect, 0);
    if (pView == nullptr) {
        ReleaseHoldings(pBuffer);
        FreeRecord(pBuffer);
    }
    return pView;
}

// Makes a counted view whose parent is always the root, even when pSource is itself a view. pRect
// is relative to pSource, and null means all of it. If the rectangle misses the source, the result
// is a record of zero size, not null.
MGLImageBuffer* mglCreateImageBufferView(MGLImageBuffer* pSource, const MGLRect* pRect,
                                         int32_t nSide) {
    if (pSource == nullptr) {
        return nullptr;
    }
    MGLImageBuffer* pView = AllocateRecord();
    if (pView == nullptr) {
        return nullptr;
    }
    MGLImageBuffer* pRoot;
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        pRoot = RootOf(pSource);
    }
    const bool bSideBySide = (pRoot->format & formatFlagSideBySide) != 0;
    const bool bBoth = nSide == stereoBoth && bSideBySide;
    // Only sides 0 and 1 of a side-by-side root choose a start address. Any other value,
    // stereoBoth included, starts at the first side.
    const int64_t nAddressSide = bSideBySide && (nSide == 0 || nSide == 1) ? nSide : 0;
    if (pSource != pRoot) {
        // Rebuilt on the root: the rectangle moves by the source's place in it.
        const MGLRect& clip = pSource->rectClip;
        // For a source at (10, 20) sized 30 by 30, the rectangle (5, 5, 40, 10) moves to (15, 25).
        // Clipping to the source's last column, 39, leaves (15, 25, 25, 10) in the root.
        WideBounds r =
            pRect != nullptr ? BoundsOf(*pRect) : BoundsOf(MGLRect{0, 0, clip.width, clip.height});
        r.left += clip.x;
        r.right += clip.x;
        r.top += clip.y;
        r.bottom += clip.y;
        MGLRect rootRect{0, 0, 0, 0};
        // Clipping to the source's own area keeps a view of a view from reaching root pixels
        // outside its source. Without overlap the rectangle stays empty.
        if (Intersect(&r, BoundsOf(clip))) {
            rootRect = MGLRect{static_cast<int32_t>(r.left), static_cast<int32_t>(r.top),
                               static_cast<int32_t>(r.right - r.left + 1),
                               static_cast<int32_t>(r.bottom - r.top + 1)};
        }
        if (mglSetImageBufferView(pView, pRoot, &rootRect) && pView->pImage != nullptr) {
            // The second side lies to the right in the same rows: with a root width of 100 and
            // 4-byte pixels, side 1 starts 400 bytes further on. rectClip does not include this
            // shift.
            pView->pImage += ByteOffsetOf(*pRoot, nAddressSide * pRoot->width);
        }
    } else {
        const MGLRect whole{0, 0, pRoot->width, pRoot->height};
        mglSetImageBufferView(pView, pRoot, pRect != nullptr ? pRect : &whole);
        if (pRect == nullptr) {
            pView->rectClip = whole;
        }
        if (pView->pImage != nullptr) {
            pView->pImage += ByteOffsetOf(*pRoot, nAddressSide * pRoot->width);
        }
    }
    if (bBoth) {
        // A view of both sides spans the full row: 100 becomes 200, while rectClip keeps the width
        // of one side.
        pView->width *= 2;
    }
    pView->pParent = pRoot;
    // The view counts the root record and its blocks separately. mglRebindImageBufferView can
    // replace the root's blocks while the record lives on, and the view's pointers must stay valid
    // then.
    AddRef(pRoot);
    HoldRootBlocks(pView, pRoot);
    pView->nRefCount = 1;
    return pView;
}

// Turns an existing record into a view of another image while its address, reference count and
// interfaces stay, so holders of pBuffer see the new pixels. Returns 3 for a null argument or when
// pBuffer is the source's own root, otherwise 0.
int mglRebindImageBufferView(MGLImageBuffer* pBuffer, MGLImageBuffer* pSource,
                             const MGLRect* pRect) {
    if (pBuffer == nullptr || pSource == nullptr) {
        return 3;
    }
    MGLImageBuffer* pRoot;
    // Sums the positions up the parent chain, which turns coordinates in pSource into coordinates
    // in the root.
    int64_t nOffsetX = 0, nOffsetY = 0;
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        pRoot = pSource;
        while (pRoot->pParent != nullptr) {
            nOffsetX += pRoot->rectClip.x;
            nOffsetY += pRoot->rectClip.y;
            pRoot = pRoot->pParent;
        }
    }
    // A record cannot become a view of itself.
    if (pRoot == pBuffer) {
        return 3;
    }
    WideBounds r =
        BoundsOf(pRect != nullptr ? *pRect : MGLRect{0, 0, pSource->width, pSource->height});
    r.left += nOffsetX;
    r.right += nOffsetX;
    r.top += nOffsetY;
    r.bottom += nOffsetY;
    MGLRect rootRect{0, 0, 0, 0};
    // The added offsets can push a corner past 32 bits, so it is limited here before the casts.
    if (Intersect(&r, WideBounds{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX})) {
        rootRect = MGLRect{static_cast<int32_t>(r.left), static_cast<int32_t>(r.top),
                           static_cast<int32_t>(r.right - r.left + 1),
                           static_cast<int32_t>(r.bottom - r.top + 1)};
    }
    // The new root is held before the old holdings go, which may include it.
    AddRef(pRoot);
    ReleaseHoldings(pBuffer);
    MGLImageBufferInterface* pInterface = pBuffer->pInterface;
    mglSetImageBufferView(pBuffer, pRoot, &rootRect);
    pBuffer->pInterface = pInterface;
    pBuffer->pParent = pRoot;
    HoldRootBlocks(pBuffer, pRoot);
    return 0;
}

int mglAddRefImageBuffer(MGLImageBuffer* pBuffer) {
    if (pBuffer == nullptr) {
        return 3;
    }
    AddRef(pBuffer);
    return 0;
}

// Returns 3 for null, otherwise 0, whether or not this was the last reference. The last one
// deletes the attached interfaces first, then drops the holdings, which may in turn free the root,
// and then the record.
int mglReleaseImageBuffer(MGLImageBuffer* pBuffer) {
    if (pBuffer == nullptr) {
        return 3;
    }
    if (std::atomic_ref<int32_t>(pBuffer->nRefCount).fetch_sub(1) - 1 > 0) {
        return 0;
    }
    MGLImageBufferInterface* pInterface;
    {
        SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
        // The list is taken off the record under the lock, so a lookup that also locks finds
        // either the whole list or none of it.
        pInterface = pBuffer->pInterface;
        pBuffer->pInterface = nullptr;
    }
    while (pInterface != nullptr) {
        MGLImageBufferInterface* pNext;
        {
            SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
            // The next link must be read before the deletion ends this interface. The deletion
            // itself runs with the lock given up.
            pNext = pInterface->m_pNext;
            pInterface->m_pNext = nullptr;
        }
        mglDeleteImageBufferInterface(pInterface);
        pInterface = pNext;
    }
    ReleaseHoldings(pBuffer);
    FreeRecord(pBuffer);
    return 0;
}

// Builds matching views for placing pSrc at (x, y) in pDst, both of the same size. Returns 1 when
// nothing overlaps. The views are uncounted: they must not be released or outlive the two images.
int mglClipImageBufferPair(MGLImageBuffer* pDstView, MGLImageBuffer* pSrcView,
                           const MGLImageBuffer* pDst, const MGLImageBuffer* pSrc, int32_t x,
                           int32_t y, const MGLRect* pSrcRect) {
    WideBounds r{0, 0, int64_t{pSrc->width} - 1, int64_t{pSrc->height} - 1};
    if (pSrcRect != nullptr && !Intersect(&r, BoundsOf(*pSrcRect))) {
        return 1;
    }
    int64_t nX = x, nY = y;
    // A 50 by 50 source placed at x = -10, y = 80 in a 100 by 100 target loses its first 10
    // columns. The target view is (0, 80, 40, 20) and the source view is (10, 0, 40, 20).
    if (nX < 0) {
        r.left -= nX;
        nX = 0;
    }
    if (nY < 0) {
        r.top -= nY;
        nY = 0;
    }
    const int64_t nWidth = std::min(r.right - r.left + 1, int64_t{pDst->width} - nX);
    const int64_t nHeight = std::min(r.bottom - r.top + 1, int64_t{pDst->height} - nY);
    // A position past the target's right or bottom edge makes the size zero or negative, so it
    // ends here too.
    if (nWidth <= 0 || nHeight <= 0) {
        return 1;
    }
    const MGLRect dstRect{static_cast<int32_t>(nX), static_cast<int32_t>(nY),
                          static_cast<int32_t>(nWidth), static_cast<int32_t>(nHeight)};
    const MGLRect srcRect{static_cast<int32_t>(r.left), static_cast<int32_t>(r.top),
                          static_cast<int32_t>(nWidth), static_cast<int32_t>(nHeight)};
    // mglSetImageBufferView leaves counts, interface and held blocks alone, so the caller's
    // records are reset first.
    mglInitEmptyImageBuffer(pDstView);
    mglInitEmptyImageBuffer(pSrcView);
    const bool bDst = mglSetImageBufferView(pDstView, pDst, &dstRect);
    const bool bSrc = mglSetImageBufferView(pSrcView, pSrc, &srcRect);
    return bDst && bSrc ? 0 : 1;
}

// Returns a block with a count of 1 that belongs to the caller, and does not clear the pixels. The
// limit is checked by subtracting the header, so a huge nBytes cannot wrap around when the header
// is added.
uint8_t* mglAllocImageMemory(size_t nBytes) {
    if (nBytes > static_cast<size_t>(MGL_IMAGE_MAX_BLOCK_BYTES) - kBlockHeader) {
        return nullptr;
    }
    auto* pBlock = static_cast<uint8_t*>(vsl_stub_malloc(nBytes + kBlockHeader));
    if (pBlock == nullptr) {
        return nullptr;
    }
    const int32_t nCount = 1;
    const auto nSize = static_cast<uint32_t>(nBytes);
    std::memcpy(pBlock, &nCount, 4);
    std::memcpy(pBlock + 4, &nSize, 4);
    return pBlock + kBlockHeader;
}

void mglAddRefImageMemory(uint8_t* pPixels) {
    if (pPixels != nullptr) {
        std::atomic_ref<int32_t>(*BlockCountOf(pPixels)).fetch_add(1);
    }
}

// Returns the references left, and 0 for null as well. The block is freed from its header, where
// the allocation began.
int32_t mglReleaseImageMemory(uint8_t* pPixels) {
    if (pPixels == nullptr) {
        return 0;
    }
    const int32_t nLeft = std::atomic_ref<int32_t>(*BlockCountOf(pPixels)).fetch_sub(1) - 1;
    if (nLeft <= 0) {
        vsl_stub_free(pPixels - kBlockHeader);
    }
    return nLeft;
}

// Returns the start of the block with one more count, not the view's first pixel, and the caller
// must pass it to mglReleaseImageMemory. A counted view gives the block it holds, which can differ
// from the root's present one after a rebind.
uint8_t* mglLockRootImageMemory(MGLImageBuffer* pBuffer) {
    if (pBuffer == nullptr) {
        return nullptr;
    }
    SSystem::SCriticalSectionLock lock(SSystem::g_csmutexGlobal);
    uint8_t* pBlock = pBuffer->pParent != nullptr && pBuffer->pHeldImage != nullptr
                          ? pBuffer->pHeldImage
                          : RootOf(pBuffer)->pImage;
    mglAddRefImageMemory(pBlock);
    return pBlock;
}

uint64_t mglBufferFlagsToImageFlags(uint32_t nBufferFlags) {
    uint64_t n = 0;
    if (nBufferFlags & bufferNoWritable)
        n |= imageFlagNoWritable;
    if (nBufferFlags & bufferNoReadable)
        n |= imageFlagNoReadable;
    if (nBufferFlags & bufferForMipmapTexture)
        n |= imageFlagMipmap;
    if (nBufferFlags & bufferCubeMap)
        n |= imageFlagCubeFace;
    if (nBufferFlags & bufferDeviceOption)
        n |= imageFlagDeviceOption;
    if (nBufferFlags & bufferMultiSample)
        n |= imageFlagMultiSample;
    // The parameter bits are copied in place, unshifted, and only together with the device-format
    // flag. Without that flag they are dropped.
    if (nBufferFlags & bufferDeviceFormat) {
        n |= imageFlagDeviceFormat | (nBufferFlags & bufferDeviceParameterMask);
    }
    if (nBufferFlags & bufferVolume)
        n |= imageFlagVolume;
    return n;
}

uint32_t mglImageFlagsToBufferFlags(uint64_t nImageFlags) {
    // Only the low 32 bits are examined, so image flags above them have no counterpart in the
    // result.
    const auto f = static_cast<uint32_t>(nImageFlags);
    uint32_t n = 0;
    if (f & imageFlagNoWritable)
        n |= bufferNoWritable;
    if (f & imageFlagNoReadable)
        n |= bufferNoReadable;
    if (f & imageFlagMipmap)
        n |= bufferForMipmapTexture;
    if (f & imageFlagCubeFace)
        n |= bufferCubeMap;
    if (f & imageFlagDeviceOption)
        n |= bufferDeviceOption;
    if (f & imageFlagMultiSample)
        n |= bufferMultiSample;
    if (f & imageFlagDeviceFormat) {
        n |= bufferDeviceFormat | (f & imageFlagDeviceParameterMask);
    }
    if (f & imageFlagVolume)
        n |= bufferVolume;
    return n;
}

// Powers of two and 0 come back unchanged. Otherwise the highest set bit is spread to all lower
// ones and 1 is added: 100 becomes 127, then 128. Values above 0x80000000 wrap to 0.
uint32_t mglNextPowerOf2(uint32_t n) {
    if ((n & (n - 1)) == 0) {
        return n;
    }
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    return n + 1;
}

}  // namespace MirelGL
