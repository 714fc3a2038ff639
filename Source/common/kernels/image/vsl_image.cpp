// Image records: creation, 32-bit copies, duplication, views, reference
// counts, flipping, filling, single-pixel access and blit clipping.
#include "common/kernels/image/vsl_image.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/base/vsl_heap.h"
#include "common/base/vsl_library.h"
#include "common/kernels/image/vsl_image_ops.h"
#include "common/kernels/vsl_processor.h"
#include "common/kernels/vsl_processor_internal.h"
#include "platform/gfx/memory_surface.h"

namespace {

// The record begins the block's layout; the row table follows it at the next
// 16-byte boundary (the native record is larger than its 76-byte tag).
constexpr size_t kRowTableOffset = (sizeof(VSLImageInfo) + 15) & ~size_t{15};
// The block start and the reference count sit in the 16 bytes before the
// record.
constexpr size_t kPrefixBytes = 16;
// BlockStartOf stores a pointer at the start of the prefix and ReferenceCountOf stores a 32-bit
// count 8 bytes further on, so both have to fit below the record.
static_assert(sizeof(void*) + sizeof(int32_t) <= kPrefixBytes);

// The largest block the image layer asks for: the size field is a signed
// 32-bit count of bytes, so more pixel memory could not be described.
constexpr uint64_t kMaxPixelBytes = 0x7FFFFFFF;

// The slot holds the address the heap returned, which differs from the record's address because
// AllocateRecord rounds upward. FreeRecord and PixelsAreOwn need the original address for their
// heap calls, so this is valid only for records made by AllocateRecord, not for views.
void** BlockStartOf(VSLImageInfo* pImage) {
    return reinterpret_cast<void**>(reinterpret_cast<uint8_t*>(pImage) - kPrefixBytes);
}

// The count is the number of holders beyond the first. It starts at 0 through the clearing in
// AllocateRecord, so a new record already belongs to its creator without a call to vslAddRefImage.
std::atomic_ref<int32_t> ReferenceCountOf(VSLImageInfo* pImage) {
    return std::atomic_ref<int32_t>(
        *reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(pImage) - kPrefixBytes + 8));
}

// Tells a record with a prefix from a view before anyone touches the bytes in front of it.
// AllocateRecord places records on 16-byte boundaries and tags them 76, while a view carries 48; a
// view on the stack may happen to be aligned, so the tag is needed as well.
bool IsOwnedRecord(const VSLImageInfo* pImage) {
    return pImage != nullptr && (reinterpret_cast<uintptr_t>(pImage) & 15) == 0 &&
           pImage->m_nHeaderSize >= VSL_IMAGE_OWNED_HEADER;
}

uint32_t MaskFor(int32_t n) {
    // 2^floor(log2(n + 1)) - 1
    const uint64_t v = static_cast<uint64_t>(n) + 1;
    uint32_t nMask = 1;
    // The doubling is tested in 64 bits so that the shift cannot wrap. For n = 640, v is 641 and
    // the loop stops at 512, giving 511; for n = 255, v is 256 and the result is 255; n = 0 gives
    // 0.
    while ((static_cast<uint64_t>(nMask) << 1) <= v) {
        nMask <<= 1;
    }
    return nMask - 1;
}

// Stride of a new record in bytes: the row's bit count rounded up to whole
// 16-byte units; 0 when it does not fit the kernels' 32-bit arithmetic.
bool StrideFor(uint32_t nFormat, int32_t nWidth, uint32_t nBits, int64_t* pStride) {
    // A width of 100 at 24 bits is 2400 bits; (2400 + 127) / 128 is 19 units, so the stride is 304
    // bytes for 300 bytes of pixels. A side-by-side image keeps both pictures in one row, which
    // doubles the bits while the record's width stays that of one picture.
    uint64_t nRowBits = static_cast<uint64_t>(nWidth) * nBits;
    if (nFormat & formatFlagSideBySide) {
        nRowBits *= 2;
    }
    // On this path *pStride is left unwritten, so callers must test the returned flag before they
    // use it.
    if (nRowBits + 127 > 0xFFFFFFFFu) {
        return false;
    }
    *pStride = static_cast<int64_t>((nRowBits + 127) / 128 * 16);
    return true;
}

// Derives the row addresses and both masks from the pixel pointer, stride, width and height, so
// those fields and m_ppRows must be set first. It has to run again whenever the pixel pointer or
// stride changes, as vslFlipImage does. A height of 0 writes no row.
void FillRowTable(VSLImageInfo* pImage) {
    for (int32_t y = 0; y < pImage->m_nHeight; ++y) {
        pImage->m_ppRows[y] = vslImageRow(pImage, y);
    }
    pImage->m_nWidthMask = MaskFor(pImage->m_nWidth);
    pImage->m_nHeightMask = MaskFor(pImage->m_nHeight);
}

// Allocation, freeing and the length query in PixelsAreOwn all have to name the same heap, which
// is why they go through this one function.
HVSLHEAP ImageHeap() {
    return qgxGetImageGlobalHeap();
}

// A header block with room for the row table of nRows rows; the record is
// zero-filled.
VSLImageInfo* AllocateRecord(uint64_t nTrailingBytes) {
    // Rounding the record's address up moves it 16 to 31 bytes past the block start. The extra 32
    // bytes cover that shift, so the full nTrailingBytes remain available from the record onward.
    const uint64_t nBytes = nTrailingBytes + 32;
    // The allowance of 16 MiB above the pixel limit leaves room for the record, row table and
    // palette that share the block with the pixels.
    if (nBytes > kMaxPixelBytes + (uint64_t{1} << 24)) {
        return nullptr;
    }
    HVSLHEAP hHeap = ImageHeap();
    auto* pBlock = static_cast<uint8_t*>(
        vslHeapAllocate(hHeap, static_cast<size_t>(nBytes), VSL_HEAP_NULL_ON_FAILURE));
    if (pBlock == nullptr) {
        return nullptr;
    }
    // The image heap zero-fills; the header part is cleared again in case the
    // heap was made without that flag.
    std::memset(pBlock, 0, kPrefixBytes + 16 + kRowTableOffset);
    // Adding 31 and clearing the low four bits yields an aligned address at least 16 bytes into
    // the block, which leaves the prefix free. A block at 0x1000 gives a record at 0x1010, and one
    // at 0x1008 gives 0x1020.
    auto* pImage = reinterpret_cast<VSLImageInfo*>((reinterpret_cast<uintptr_t>(pBlock) + 31) &
                                                   ~uintptr_t{15});
    *BlockStartOf(pImage) = pBlock;
    return pImage;
}

// Releases the block alone. Surface objects and release notifications must be dealt with
// beforehand, because the record's fields are gone afterwards.
void FreeRecord(VSLImageInfo* pImage) {
    vslHeapFree(ImageHeap(), *BlockStartOf(pImage), 0);
}

uint8_t** RowTableOf(VSLImageInfo* pImage) {
    return reinterpret_cast<uint8_t**>(reinterpret_cast<uint8_t*>(pImage) + kRowTableOffset);
}

// Writes nBlocks 16-byte blocks of v at p (16-byte aligned); the stores
// bypass the caches when bStream is set.
void StoreBlocks(uint8_t* p, size_t nBlocks, __m128i v, bool bStream) {
    size_t i = 0;
    // Streaming stores are weakly ordered, and this function issues no fence. The caller runs
    // _mm_sfence once after its last call, which is cheaper than fencing every row.
    if (bStream) {
        for (; i + 4 <= nBlocks; i += 4) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(p + i * 16), v);
            _mm_stream_si128(reinterpret_cast<__m128i*>(p + i * 16 + 16), v);
            _mm_stream_si128(reinterpret_cast<__m128i*>(p + i * 16 + 32), v);
            _mm_stream_si128(reinterpret_cast<__m128i*>(p + i * 16 + 48), v);
        }
        for (; i < nBlocks; ++i) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(p + i * 16), v);
        }
        return;
    }
    for (; i + 4 <= nBlocks; i += 4) {
        _mm_store_si128(reinterpret_cast<__m128i*>(p + i * 16), v);
        _mm_store_si128(reinterpret_cast<__m128i*>(p + i * 16 + 16), v);
        _mm_store_si128(reinterpret_cast<__m128i*>(p + i * 16 + 32), v);
        _mm_store_si128(reinterpret_cast<__m128i*>(p + i * 16 + 48), v);
    }
    for (; i < nBlocks; ++i) {
        _mm_store_si128(reinterpret_cast<__m128i*>(p + i * 16), v);
    }
}

// Writes the fill pattern from byte i to byte nEnd of a row: whole words,
// then the bytes of a last partial word.
void FillTail(uint8_t* p, size_t i, size_t nEnd, uint32_t nValue) {
    for (; i + 4 <= nEnd; i += 4) {
        std::memcpy(p + i, &nValue, 4);
    }
    // The byte chosen depends on i & 3, so the pattern stays in phase only if the starting i is a
    // multiple of 4. With i = 0 and nEnd = 7, one word covers bytes 0 to 3 and the value's bytes
    // 0, 1 and 2 go to bytes 4 to 6.
    for (; i < nEnd; ++i) {
        p[i] = static_cast<uint8_t>(nValue >> (8 * (i & 3)));
    }
}

// True when the record's pixel rows lie in its own memory (its block or its
// surface bitmap), false for a record that shares another image's rows.
bool PixelsAreOwn(VSLImageInfo* pImage) {
    // Surface pixels lie outside the heap block, so the range test below would wrongly report them
    // as shared.
    if (pImage->m_nOptions & VSL_IMAGE_OPTION_SURFACE) {
        return true;
    }
    auto* pBlock = static_cast<uint8_t*>(*BlockStartOf(pImage));
    const intptr_t nLength = vslHeapGetLength(ImageHeap(), pBlock);
    const int64_t nRows = pImage->m_nHeight;
    // With a negative stride row 0 has the highest address, so the last row begins the span. The
    // whole span must lie inside the block; a shared record points into its source's memory and
    // fails this test.
    const uint8_t* pLowest =
        pImage->m_nStride < 0 ? vslImageRow(pImage, pImage->m_nHeight - 1) : pImage->m_pPixels;
    const uint64_t nSpan = static_cast<uint64_t>(std::abs(int64_t{pImage->m_nStride})) * nRows;
    return nLength > 0 && pLowest >= pBlock && pLowest + nSpan <= pBlock + nLength;
}

}  // namespace

// Lays out one block as record, row table, optional palette and pixels, each part starting on a
// 16-byte boundary; with a surface the pixels live in the bitmap instead. Returns null when the
// size limits are exceeded or the block cannot be allocated. Pixels are not filled here, and the
// caller becomes the first holder, who gives the record up with vslReleaseImage.
VSLImageInfo* vslCreateImage(uint32_t nFormat, int32_t nWidth, int32_t nHeight,
                             uint32_t nBitsPerPixel, uint32_t nOptions) {
    // Widths and heights below 1, negative ones included, are raised to 1 rather than refused, so
    // the result can be larger than the size asked for.
    if (nWidth < 1) {
        nWidth = 1;
    }
    if (nHeight < 1) {
        nHeight = 1;
    }
    int64_t nStride = 0;
    if (!StrideFor(nFormat, nWidth, nBitsPerPixel, &nStride)) {
        return nullptr;
    }
    // Every size is computed in 64 bits; the pixel memory (height + 1 rows)
    // must be describable by the 32-bit size field.
    const uint64_t nPixelBytes =
        static_cast<uint64_t>(nStride) * (static_cast<uint64_t>(nHeight) + 1);
    if (nPixelBytes > kMaxPixelBytes) {
        return nullptr;
    }
    // Depths up to 8 bits get one palette entry per possible value: 2 at 1 bit, 16 at 4 bits, 256
    // at 8 bits. Deeper images get none, and the pixels then start where the palette would have.
    const uint64_t nPaletteEntries = nBitsPerPixel <= 8 ? (uint64_t{1} << nBitsPerPixel) : 0;
    const uint64_t nPaletteOffset =
        (kRowTableOffset + sizeof(uint8_t*) * static_cast<uint64_t>(nHeight) + 15) & ~uint64_t{15};
    const uint64_t nPixelOffset = nPaletteEntries != 0
                                      ? (nPaletteOffset + 4 * nPaletteEntries + 15) & ~uint64_t{15}
                                      : nPaletteOffset;

    // The surface bitmap form: the bitmap holds the spare row first (it is
    // bottom-up) and the record's rows after it.
    Platform::MemorySurface* pSurface = nullptr;
    Platform::SurfaceBitmap* pBitmap = nullptr;
    uint8_t* pSectionBits = nullptr;
    const bool bSurfaceDepth = nBitsPerPixel == 1 || nBitsPerPixel == 4 || nBitsPerPixel == 8 ||
                               nBitsPerPixel == 16 || nBitsPerPixel == 24 || nBitsPerPixel == 32;
    if ((nOptions & VSL_IMAGE_OPTION_SURFACE) && bSurfaceDepth) {
        pSurface = Platform::CreateMemorySurface();
        if (pSurface != nullptr) {
            Platform::SurfaceBitmapHeader header{};
            // The bitmap is as wide as the padded stride, not the image, so that its rows match
            // the record's. A width of 101 at 32 bits has a stride of 416 bytes and hence a bitmap
            // width of 104 pixels.
            header.nWidth = static_cast<int32_t>(nStride * 8 / nBitsPerPixel);
            header.nHeight = nHeight + 1;
            header.nBitCount = static_cast<uint16_t>(nBitsPerPixel);
            header.nImageSize = static_cast<uint32_t>(nPixelBytes);
            void* pBits = nullptr;
            pBitmap = Platform::CreateSurfaceBitmap(header, &pBits);
            if (pBitmap == nullptr) {
                Platform::DeleteMemorySurface(pSurface);
                pSurface = nullptr;
            } else {
                Platform::SelectSurfaceBitmap(pSurface, pBitmap);
                pSectionBits = static_cast<uint8_t*>(pBits);
            }
        }
    }
    // An unsupported depth or a failed surface falls back to pixels in the heap block. The option
    // bit must go too, because vslReleaseImage, vslGetImageDC and vslBlitImage take it as proof
    // that the surface fields are set.
    if (pSurface == nullptr) {
        nOptions &= ~uint32_t{VSL_IMAGE_OPTION_SURFACE};
    }

    // A surface-backed record needs no pixel bytes in its block, so the block ends where they
    // would have begun.
    const uint64_t nEnd = pSurface != nullptr ? nPixelOffset : nPixelOffset + nPixelBytes;
    VSLImageInfo* pImage = AllocateRecord(nEnd);
    if (pImage == nullptr) {
        if (pSurface != nullptr) {
            Platform::DeleteMemorySurface(pSurface);
            Platform::DeleteSurfaceBitmap(pBitmap);
        }
        return nullptr;
    }
    auto* pBase = reinterpret_cast<uint8_t*>(pImage);
    pImage->m_nHeaderSize = VSL_IMAGE_OWNED_HEADER;
    pImage->m_nFormat = nFormat;
    pImage->m_nReserved = 0;
    pImage->m_nWidth = nWidth;
    pImage->m_nHeight = nHeight;
    pImage->m_nBitsPerPixel = nBitsPerPixel;
    pImage->m_pReleaseList = nullptr;
    pImage->m_nColorKey = 0;
    if (nPaletteEntries != 0) {
        pImage->m_pPalette = reinterpret_cast<uint32_t*>(pBase + nPaletteOffset);
        pImage->m_nPaletteEntries = static_cast<uint32_t>(nPaletteEntries);
        for (uint32_t i = 0; i < nPaletteEntries; ++i) {
            // The default palette is a grey ramp that repeats the index in the three low bytes:
            // entry 5 is 0x050505 and entry 255 is 0xFFFFFF. It is not scaled to the depth, so the
            // last entry at 4 bits is 0x0F0F0F.
            pImage->m_pPalette[i] = i * 0x010101u;
        }
    }
    pImage->m_nStride = static_cast<int32_t>(nStride);
    // The size of a created record counts the spare row, so it is stride times height + 1;
    // vslGetImageView sets stride times height. Code that derives a row count from this field has
    // to allow for both.
    pImage->m_nSize = static_cast<int32_t>(nPixelBytes);
    pImage->m_nOptions = nOptions;
    if (pSurface != nullptr) {
        pImage->m_pSurface = pSurface;
        pImage->m_pBitmap = pBitmap;
        // Skips the spare row at the start of the bitmap's memory, so row 0 of the record is the
        // bitmap's second row in address order.
        pImage->m_pPixels = pSectionBits + nStride;
        if (nPaletteEntries != 0) {
            Platform::SetSurfaceColorTable(pSurface, 0, static_cast<uint32_t>(nPaletteEntries),
                                           pImage->m_pPalette);
        }
    } else {
        pImage->m_pPixels = pBase + nPixelOffset;
    }
    // The table address has to be in place before FillRowTable writes through it.
    pImage->m_ppRows = RowTableOf(pImage);
    FillRowTable(pImage);
    return pImage;
}

// Yields a 32-bit converted copy for sources of other depths, but a record over the same pixels
// for a 32-bit source or with VSL_IMAGE_OPTION_SHARE. A shared result takes no reference on the
// source, so the source's pixels must outlive it, and writing to either one changes both.
VSLImageInfo* vslCreateImage32(const VSLImageInfo* pSource, const VSLIntRect* pRegion,
                               uint32_t nOptions) {
    if (pSource == nullptr) {
        return nullptr;
    }
    VSLIntArea area{0, 0, pSource->m_nWidth, pSource->m_nHeight};
    if (pRegion != nullptr) {
        // Both edges are inclusive, so left 10 and right 19 make a width of 10. The sum is done in
        // 64 bits because extreme edges would overflow 32.
        const int64_t nWidth = int64_t{pRegion->right} + 1 - pRegion->left;
        const int64_t nHeight = int64_t{pRegion->bottom} + 1 - pRegion->top;
        if (nWidth <= 0 || nHeight <= 0 || nWidth > INT32_MAX || nHeight > INT32_MAX) {
            return nullptr;
        }
        area = VSLIntArea{pRegion->left, pRegion->top, static_cast<int32_t>(nWidth),
                          static_cast<int32_t>(nHeight)};
    }
    if (area.w <= 0 || area.h <= 0) {
        return nullptr;
    }
    if (pSource->m_nBitsPerPixel != 32 && !(nOptions & VSL_IMAGE_OPTION_SHARE)) {
        VSLImageInfo view;
        if (vslGetImageView(&view, pSource, &area) != 0) {
            return nullptr;
        }
        // A source with a transparent key or an alpha channel needs a target with alpha; others
        // become plain RGB.
        const uint32_t nFormat =
            (pSource->m_nFormat & (formatFlagClipping | formatFlagAlpha)) ? formatARGB : formatRGB;
        VSLImageInfo* pImage = vslCreateImage(nFormat, view.m_nWidth, view.m_nHeight, 32, nOptions);
        if (pImage == nullptr) {
            return nullptr;
        }
        // A conversion that fails leaves nothing worth returning.
        if (vslConvertImage(pImage, &view, 0) != 0) {
            vslReleaseImage(pImage);
            return nullptr;
        }
        return pImage;
    }
    // A shared record: a header and row table over the source's pixels. The
    // row table is sized by the clipped view, never by the region asked for.
    VSLImageInfo view{};
    // A region wholly outside the source is not an error on this path: the result is an empty
    // record with no rows, no pixels and a height of 0. The converting path above returns null for
    // the same region.
    const bool bInside = vslGetImageView(&view, pSource, &area) == 0;
    const int32_t nRows = bInside ? view.m_nHeight : 0;
    VSLImageInfo* pImage = AllocateRecord(kRowTableOffset + sizeof(uint8_t*) * uint64_t(nRows));
    if (pImage == nullptr) {
        return nullptr;
    }
    if (bInside) {
        // Only the view part is copied. The release list and surface pointers stay zero, so
        // destroying this record neither runs the source's notifications nor touches its surface.
        std::memcpy(pImage, &view, offsetof(VSLImageInfo, m_pReleaseList));
    }
    pImage->m_nHeaderSize = VSL_IMAGE_OWNED_HEADER;
    // Clearing the options keeps vslReleaseImage from deleting a surface that belongs to the
    // source, and makes PixelsAreOwn decide by address.
    pImage->m_nOptions = 0;
    pImage->m_ppRows = RowTableOf(pImage);
    FillRowTable(pImage);
    return pImage;
}

// Makes an independent copy with its own pixels, palette and stride; views are accepted as sources
// too. The copy may have a different stride from the source, which is why rows are copied one at a
// time.
VSLImageInfo* vslDuplicateImage(const VSLImageInfo* pSource, uint32_t nOptions) {
    if (pSource == nullptr) {
        return nullptr;
    }
    VSLImageInfo* pImage = vslCreateImage(pSource->m_nFormat, pSource->m_nWidth, pSource->m_nHeight,
                                          pSource->m_nBitsPerPixel, nOptions);
    if (pImage == nullptr) {
        return nullptr;
    }
    // A new record always has a positive stride, so it is flipped to match a source whose rows run
    // the other way. This comes before the copy because vslImageRow follows the current stride.
    if (pSource->m_nStride < 0) {
        vslFlipImage(pImage);
    }
    if ((pSource->m_nFormat & formatFlagPalette) && pSource->m_pPalette != nullptr &&
        pImage->m_pPalette != nullptr) {
        // The smaller count bounds the copy, since a source may describe fewer or more entries
        // than its depth allows. Entries beyond it keep the grey ramp.
        const uint32_t nEntries = pSource->m_nPaletteEntries < pImage->m_nPaletteEntries
                                      ? pSource->m_nPaletteEntries
                                      : pImage->m_nPaletteEntries;
        vslMoveMemory(pImage->m_pPalette, pSource->m_pPalette, size_t{nEntries} * 4);
    }
    // A plain draw of the whole source at (0, 0): with equal format and depth
    // it copies every row's pixel bytes.
    if (pSource->m_pPixels != nullptr) {
        uint64_t nRowBits = uint64_t(pSource->m_nWidth) * pSource->m_nBitsPerPixel;
        if (pSource->m_nFormat & formatFlagSideBySide) {
            nRowBits *= 2;
        }
        // Only the bytes that hold pixels are copied, rounded up for depths below 8 bits: 10
        // pixels at 1 bit take 2 bytes. The source's padding is never read, which matters when it
        // is a view into a larger image.
        const size_t nRowBytes = static_cast<size_t>((nRowBits + 7) / 8);
        for (int32_t y = 0; y < pSource->m_nHeight; ++y) {
            std::memcpy(vslImageRow(pImage, y), vslImageRow(pSource, y), nRowBytes);
        }
    }
    return pImage;
}

// Describes a clipped part of the source without copying pixels. The view owns nothing and is
// valid only while the source's pixels and palette are. Only the fields up to the release list are
// written, and on failure the view is left untouched.
int vslGetImageView(VSLImageInfo* pView, const VSLImageInfo* pSource, const VSLIntArea* pArea) {
    if (pSource == nullptr || pView == nullptr || pArea == nullptr) {
        return 1;
    }
    int64_t x = pArea->x, y = pArea->y, w = pArea->w, h = pArea->h;
    // Cutting off the part left of the image shortens the width by the same amount: x = -5 with w
    // = 20 becomes x = 0 with w = 15. The 64-bit copies keep these sums from overflowing.
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    const int64_t right = std::min<int64_t>(x + w, pSource->m_nWidth);
    const int64_t bottom = std::min<int64_t>(y + h, pSource->m_nHeight);
    w = right - x;
    h = bottom - y;
    if (w <= 0 || h <= 0) {
        return 1;
    }
    pView->m_nHeaderSize = VSL_IMAGE_VIEW_HEADER;
    pView->m_nFormat = pSource->m_nFormat;
    pView->m_nReserved = pSource->m_nReserved;
    pView->m_pPalette = pSource->m_pPalette;
    pView->m_nPaletteEntries = pSource->m_nPaletteEntries;
    pView->m_nBitsPerPixel = pSource->m_nBitsPerPixel;
    pView->m_nStride = pSource->m_nStride;
    pView->m_nColorKey = pSource->m_nColorKey;
    pView->m_nWidth = static_cast<int32_t>(w);
    pView->m_nHeight = static_cast<int32_t>(h);
    // The stride is signed, so the same formula serves flipped images. At 24 bits, x = 10 moves
    // the pointer 30 bytes into the row.
    pView->m_pPixels = pSource->m_pPixels + y * pSource->m_nStride +
                       (x * static_cast<int64_t>(pSource->m_nBitsPerPixel)) / 8;
    pView->m_nSize = static_cast<int32_t>(h * pSource->m_nStride);
    return 0;
}

int vslGetSecondSideView(const VSLImageInfo* pSource, VSLImageInfo* pView) {
    if (pSource == nullptr || pView == nullptr || !(pSource->m_nFormat & formatFlagSideBySide)) {
        return 1;
    }
    std::memcpy(pView, pSource, offsetof(VSLImageInfo, m_pReleaseList));
    pView->m_nHeaderSize = VSL_IMAGE_VIEW_HEADER;
    // The second picture starts right after the first in each row: 2560 bytes along for a width of
    // 640 at 32 bits. The stride is kept, so stepping down a row still passes over both pictures.
    pView->m_pPixels += int64_t(pSource->m_nWidth) * pSource->m_nBitsPerPixel / 8;
    return 0;
}

int vslAddRefImage(VSLImageInfo* pImage) {
    if (!IsOwnedRecord(pImage)) {
        return 1;
    }
    ReferenceCountOf(pImage).fetch_add(1);
    return 0;
}

int vslReleaseImage(VSLImageInfo* pImage) {
    if (!IsOwnedRecord(pImage)) {
        return 1;
    }
    // fetch_sub returns the count before the decrease. After creation and one vslAddRefImage it is
    // 1, so the first release only lowers it and the second finds 0 and destroys the record. The
    // atomic step ensures that just one thread takes the destroying path.
    if (ReferenceCountOf(pImage).fetch_sub(1) > 0) {
        return 0;
    }
    for (VSLImageReleaseNode* pNode = pImage->m_pReleaseList; pNode != nullptr;) {
        // The link is read before the callback, which may free its own node.
        VSLImageReleaseNode* pNext = pNode->m_pNext;
        if (pNode->m_pfnRelease != nullptr) {
            // Notifications run while the record, its pixels and its surface still exist, so a
            // callback can read them.
            pNode->m_pfnRelease(pImage, pNode);
        }
        pNode = pNext;
    }
    if (pImage->m_nOptions & VSL_IMAGE_OPTION_SURFACE) {
        Platform::DeleteMemorySurface(pImage->m_pSurface);
        Platform::DeleteSurfaceBitmap(pImage->m_pBitmap);
    }
    FreeRecord(pImage);
    return 0;
}

// Reverses the row order without moving pixels: row 0 moves to the other end and the stride
// changes sign. With height 4 and stride 16 the pointer advances 48 bytes and the stride becomes
// -16; a second flip undoes both. The pointer must be moved first, because the step uses the old
// stride.
int vslFlipImage(VSLImageInfo* pImage) {
    pImage->m_pPixels += static_cast<ptrdiff_t>(pImage->m_nHeight - 1) * pImage->m_nStride;
    pImage->m_nStride = -pImage->m_nStride;
    pImage->m_nSize = -pImage->m_nSize;
    // The tag is tested first because a view may leave m_ppRows unset. Owned records need the
    // table rebuilt, since its addresses were in the old order.
    if (pImage->m_nHeaderSize == VSL_IMAGE_OWNED_HEADER && pImage->m_ppRows != nullptr) {
        FillRowTable(pImage);
    }
    return 0;
}

int vslFillImage(VSLImageInfo* pImage, uint32_t nValue) {
    if (!IsOwnedRecord(pImage)) {
        return 1;
    }
    const uint32_t nBits = pImage->m_nBitsPerPixel;
    if (nBits != 8 && nBits != 16 && nBits != 24 && nBits != 32) {
        return 1;
    }
    const int32_t nWidth = pImage->m_nWidth, nHeight = pImage->m_nHeight;
    // A three-byte pattern does not repeat within a 32-bit word, so this depth is written byte by
    // byte and never reaches the word and block paths.
    if (nBits == 24) {
        const uint8_t b0 = nValue & 0xFF, b1 = (nValue >> 8) & 0xFF, b2 = (nValue >> 16) & 0xFF;
        for (int32_t y = 0; y < nHeight; ++y) {
            uint8_t* p = vslImageRow(pImage, y);
            for (int32_t x = 0; x < nWidth; ++x, p += 3) {
                p[0] = b0;
                p[1] = b1;
                p[2] = b2;
            }
        }
        return 0;
    }
    if (nBits == 8) {
        // Spreading the value over a word lets the shared paths below ignore the depth: 0x12
        // becomes 0x12121212 at 8 bits, and 0x1234 becomes 0x12341234 at 16 bits.
        nValue = (nValue & 0xFF) * 0x01010101u;
    } else if (nBits == 16) {
        nValue = (nValue & 0xFFFF) * 0x00010001u;
    }
    // The row's own bytes, and the words the fill writes per row: a record
    // whose rows are its own takes whole words (its padding has room for
    // them); one that shares a source's rows takes its own bytes only, so
    // that the source's pixels beside it stay as they are.
    const uint64_t nPixelBytes = (uint64_t(nWidth) * nBits + 7) / 8;
    const bool bOwnPixels = PixelsAreOwn(pImage);
    // A width of 5 at 8 bits fills 8 bytes per row in an owned image, but exactly 5 in a shared
    // one.
    const uint64_t nRowBytes = bOwnPixels ? (uint64_t(nWidth) * nBits + 31) / 32 * 4 : nPixelBytes;
    const uint64_t nStrideBytes = static_cast<uint64_t>(std::abs(int64_t{pImage->m_nStride}));
    const bool bAligned =
        ((reinterpret_cast<uintptr_t>(pImage->m_pPixels) | nStrideBytes) & 15) == 0;
    // The aligned stores in StoreBlocks fault on other addresses. Testing row 0 together with the
    // stride covers every row, since each lies a multiple of the stride away.
    if ((vslEnabledProcessorType & VSL_PROCESSOR_SSE) && bAligned) {
        // Whole rows, padding included, when the rows are the record's own
        // (or no padding lies between them). Stores bypass the caches when
        // the image would fill most of the largest one; smaller images stay
        // cached for whoever draws on them next.
        const bool bWholeRows =
            nStrideBytes == (bOwnPixels ? (nRowBytes + 15) / 16 * 16 : nPixelBytes);
        const bool bStream =
            nStrideBytes * uint64_t(nHeight) >= vslGetMemoryThresholds().nStreamThreshold;
        const __m128i v = _mm_set1_epi32(static_cast<int>(nValue));
        if (bWholeRows) {
            // The rows lie back to back: one run from the lowest address.
            uint8_t* pLowest =
                pImage->m_nStride < 0 ? vslImageRow(pImage, nHeight - 1) : pImage->m_pPixels;
            StoreBlocks(pLowest, nStrideBytes / 16 * uint64_t(nHeight), v, bStream);
        } else {
            // Whole blocks are stored first and FillTail finishes the row. The tail starts at a
            // multiple of 16, which keeps the word pattern in phase.
            const size_t nBlocks = nRowBytes / 16;
            for (int32_t y = 0; y < nHeight; ++y) {
                uint8_t* p = vslImageRow(pImage, y);
                StoreBlocks(p, nBlocks, v, bStream);
                FillTail(p, nBlocks * 16, nRowBytes, nValue);
            }
        }
        if (bStream) {
            // Makes the streamed pixels visible before any later store, such as one that tells
            // another thread the image is ready.
            _mm_sfence();
        }
        return 0;
    }
    for (int32_t y = 0; y < nHeight; ++y) {
        FillTail(vslImageRow(pImage, y), 0, nRowBytes, nValue);
    }
    return 0;
}

// Returns the raw stored value, a palette index for indexed images. Positions outside the image
// and unknown depths give 0, which a caller cannot tell from a stored 0.
uint32_t vslGetPixel(const VSLImageInfo* pImage, int32_t x, int32_t y) {
    // The unsigned casts turn negative coordinates into huge values, so one comparison per axis
    // checks both ends.
    if (static_cast<uint32_t>(x) >= static_cast<uint32_t>(pImage->m_nWidth) ||
        static_cast<uint32_t>(y) >= static_cast<uint32_t>(pImage->m_nHeight)) {
        return 0;
    }
    const uint8_t* pRow = vslImageRow(pImage, y);
    switch (pImage->m_nBitsPerPixel) {
        case 1:
            // The leftmost pixel of a byte is in its highest bit: x = 10 reads byte 1 and shifts
            // it right by 5.
            return (pRow[x / 8] >> (7 - (x & 7))) & 1;
        case 4:
            // Even columns use the high half of the byte and odd ones the low half, so x = 5 is
            // the low half of byte 2.
            return (x & 1) ? (pRow[x / 2] & 0x0F) : (pRow[x / 2] >> 4);
        case 8:
            return pRow[x];
        case 16:
            return pRow[2 * x] | (uint32_t{pRow[2 * x + 1]} << 8);
        case 24:
            return pRow[3 * x] | (uint32_t{pRow[3 * x + 1]} << 8) |
                   (uint32_t{pRow[3 * x + 2]} << 16);
        case 32: {
            uint32_t v;
            std::memcpy(&v, pRow + 4 * size_t(x), 4);
            return v;
        }
        default:
            return 0;
    }
}

// Mirrors the layouts of vslGetPixel and drops value bits beyond the depth. Returns 1 without
// writing for positions outside the image or unknown depths.
int vslSetPixel(VSLImageInfo* pImage, int32_t x, int32_t y, uint32_t nValue) {
    if (static_cast<uint32_t>(x) >= static_cast<uint32_t>(pImage->m_nWidth) ||
        static_cast<uint32_t>(y) >= static_cast<uint32_t>(pImage->m_nHeight)) {
        return 1;
    }
    uint8_t* pRow = vslImageRow(pImage, y);
    switch (pImage->m_nBitsPerPixel) {
        case 1: {
            const uint8_t nBit = static_cast<uint8_t>(0x80 >> (x & 7));
            // Neighbouring pixels share the byte, so it is read, changed in one bit and written
            // back. Two threads setting pixels in the same byte can lose a write; the 4-bit case
            // has the same limit.
            pRow[x / 8] = static_cast<uint8_t>((pRow[x / 8] & ~nBit) | ((nValue & 1) ? nBit : 0));
            return 0;
        }
        case 4:
            if (x & 1) {
                pRow[x / 2] = static_cast<uint8_t>((pRow[x / 2] & 0xF0) | (nValue & 0x0F));
            } else {
                pRow[x / 2] = static_cast<uint8_t>((pRow[x / 2] & 0x0F) | ((nValue & 0x0F) << 4));
            }
            return 0;
        case 8:
            pRow[x] = static_cast<uint8_t>(nValue);
            return 0;
        case 16:
            pRow[2 * x] = static_cast<uint8_t>(nValue);
            pRow[2 * x + 1] = static_cast<uint8_t>(nValue >> 8);
            return 0;
        case 24:
            pRow[3 * x] = static_cast<uint8_t>(nValue);
            pRow[3 * x + 1] = static_cast<uint8_t>(nValue >> 8);
            pRow[3 * x + 2] = static_cast<uint8_t>(nValue >> 16);
            return 0;
        case 32:
            std::memcpy(pRow + 4 * size_t(x), &nValue, 4);
            return 0;
        default:
            return 1;
    }
}

// Computes the part of the source that remains visible once drawn at pDest inside pClip. The
// result is in source coordinates and pDest is only read. Returns null, leaving *pResult
// untouched, when nothing remains or neither a source rectangle nor a size is given.
VSLIntArea* vslClipBlitRect(VSLIntArea* pResult, const VSLIntRect* pClip, const VSLIntRect* pSource,
                            const VSLIntPoint* pDest, const VSLIntSize* pSourceSize) {
    int64_t x0, y0, x1, y1;
    if (pSource != nullptr) {
        x0 = std::max<int64_t>(pSource->left, 0);
        y0 = std::max<int64_t>(pSource->top, 0);
        x1 = int64_t{pSource->right} + 1;
        y1 = int64_t{pSource->bottom} + 1;
    } else {
        if (pSourceSize == nullptr) {
            return nullptr;
        }
        x0 = y0 = 0;
        x1 = pSourceSize->cx;
        y1 = pSourceSize->cy;
    }
    if (pSourceSize != nullptr) {
        x1 = std::min<int64_t>(x1, pSourceSize->cx);
        y1 = std::min<int64_t>(y1, pSourceSize->cy);
    }
    int64_t x = x0, y = y0, w = x1 - x0, h = y1 - y0;
    if (pClip != nullptr) {
        const int64_t dx = pDest != nullptr ? pDest->x : 0;
        const int64_t dy = pDest != nullptr ? pDest->y : 0;
        // The last column and row are computed before any trimming, so the later cuts do not
        // disturb each other. Drawing 100 columns at 10 into a clip of 20 to 79 ends at 109: the
        // right cut takes 30, the left cut takes 10 and moves x by 10, leaving 60 columns.
        const int64_t nLastColumn = dx + w - 1;
        const int64_t nLastRow = dy + h - 1;
        if (nLastColumn > pClip->right) {
            w -= nLastColumn - pClip->right;
        }
        if (nLastRow > pClip->bottom) {
            h -= nLastRow - pClip->bottom;
        }
        if (dx < pClip->left) {
            x += pClip->left - dx;
            w -= pClip->left - dx;
        }
        if (dy < pClip->top) {
            y += pClip->top - dy;
            h -= pClip->top - dy;
        }
    }
    if (w <= 0 || h <= 0) {
        return nullptr;
    }
    *pResult = VSLIntArea{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(w),
                          static_cast<int32_t>(h)};
    return pResult;
}

// The surface is lent, not handed over: the record still deletes it on its last release. The tag
// is tested before the options because a view does not fill in that field.
Platform::MemorySurface* vslGetImageDC(const VSLImageInfo* pImage) {
    if (pImage == nullptr || pImage->m_nHeaderSize != VSL_IMAGE_OWNED_HEADER ||
        !(pImage->m_nOptions & VSL_IMAGE_OPTION_SURFACE)) {
        return nullptr;
    }
    return pImage->m_pSurface;
}

int vslBlitImage(Platform::MemorySurface* pTarget, const VSLImageInfo* pImage, int32_t x, int32_t y,
                 const VSLIntSize* pDestSize, const VSLIntRect* pSourceRect) {
    if (pImage == nullptr) {
        return 1;
    }
    VSLIntArea area{0, 0, pImage->m_nWidth, pImage->m_nHeight};
    if (pSourceRect != nullptr) {
        const int64_t w = int64_t{pSourceRect->right} - pSourceRect->left + 1;
        const int64_t h = int64_t{pSourceRect->bottom} - pSourceRect->top + 1;
        if (w > INT32_MAX || h > INT32_MAX) {
            return 1;
        }
        area = VSLIntArea{pSourceRect->left, pSourceRect->top, static_cast<int32_t>(w),
                          static_cast<int32_t>(h)};
    }
    // An empty or inverted source rectangle counts as success with nothing drawn, whereas a null
    // image is an error.
    if (area.w <= 0 || area.h <= 0) {
        return 0;
    }
    if (pImage->m_nHeaderSize >= VSL_IMAGE_OWNED_HEADER &&
        (pImage->m_nOptions & VSL_IMAGE_OPTION_SURFACE)) {
        // A destination of the same size needs no scaling, so it is treated as if none was given
        // and takes the plain copy below.
        if (pDestSize != nullptr && pDestSize->cx == area.w && pDestSize->cy == area.h) {
            pDestSize = nullptr;
        }
        bool bDone;
        if (pDestSize != nullptr) {
            bDone =
                Platform::StretchSurfaceArea(pTarget, x, y, pDestSize->cx, pDestSize->cy,
                                             pImage->m_pSurface, area.x, area.y, area.w, area.h);
        } else {
            bDone = Platform::CopySurfaceArea(pTarget, x, y, area.w, area.h, pImage->m_pSurface,
                                              area.x, area.y);
        }
        return bDone ? 0 : 1;
    }
    const uint32_t nBits = pImage->m_nBitsPerPixel;
    // Besides refusing depths the bitmap header is not built for, this keeps the division by nBits
    // below from meeting a zero, as in an empty shared record.
    if (nBits != 1 && nBits != 4 && nBits != 8 && nBits != 16 && nBits != 24 && nBits != 32) {
        return 1;
    }
    const int64_t nStrideBytes = std::abs(int64_t{pImage->m_nStride});
    Platform::SurfaceBitmapHeader header{};
    header.nWidth = static_cast<int32_t>(nStrideBytes * 8 / nBits);
    header.nHeight = pImage->m_nHeight;
    header.nBitCount = static_cast<uint16_t>(nBits);
    header.nImageSize = static_cast<uint32_t>(nStrideBytes * pImage->m_nHeight);
    // The header describes rows upward from the lowest address, so a flipped image has to start at
    // its last row.
    const uint8_t* pBits =
        pImage->m_nStride < 0 ? vslImageRow(pImage, pImage->m_nHeight - 1) : pImage->m_pPixels;
    // Converts the rectangle's top into a distance from the opposite edge: with a height of 100, y
    // = 10 and h = 20 the start is 100 - 30 = 70. An extreme y can push the result out of 32 bits,
    // hence the check before the cast.
    const int64_t nSourceY = int64_t{pImage->m_nHeight} - (int64_t{area.y} + area.h);
    if (nSourceY < INT32_MIN || nSourceY > INT32_MAX) {
        return 1;
    }
    // At most 256 colours are passed on, the number an 8-bit index can address.
    const uint32_t nColors = pImage->m_nPaletteEntries < 256 ? pImage->m_nPaletteEntries : 256;
    const int nRows = Platform::StretchBitsToSurface(
        pTarget, x, y, pDestSize != nullptr ? pDestSize->cx : area.w,
        pDestSize != nullptr ? pDestSize->cy : area.h, area.x, static_cast<int32_t>(nSourceY),
        area.w, area.h, pBits, header, pImage->m_pPalette, nColors);
    return nRows == Platform::kSurfaceError ? 1 : 0;
}
