// Memory surfaces and surface bitmaps in process memory, with straight and
// stretched copies (nearest pixel) that convert between every bitmap depth:
// 24- and 32-bit targets take the colour, 16-bit ones its top five bits per
// channel, palette targets (1, 4 and 8 bits) the index of the nearest colour
// of their table, or the source's index itself when both have the same depth
// and the same table.
#include "platform/gfx/memory_surface.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace Platform {

// Keeps bitmaps of 1 to 32 bits per pixel in zeroed memory and copies areas between them, or from
// a caller's bits, by nearest pixel. A surface only points at the bitmap selected into it and does
// not own it, so the two are created and deleted separately. Both sides of a copy are described as
// a Picture, which hides row order and depth behind top-down coordinates. The copies end in
// Stretch, which clips, picks the source pixel, and writes either its index or its colour
// converted to the target's depth.
class SurfaceBitmap {
public:
    SurfaceBitmapHeader m_header{};
    uint8_t* m_pBits = nullptr;
    size_t m_nRowBytes = 0;
    uint32_t m_colors[256] = {};
};

class MemorySurface {
public:
    SurfaceBitmap* m_pBitmap = nullptr;
};

namespace {

// The default branches in Picture and in the Put functions rely on this list: what they do not
// name can only be 8 bits for an index and 32 bits for a colour.
bool DepthSupported(uint16_t nBits) {
    return nBits == 1 || nBits == 4 || nBits == 8 || nBits == 16 || nBits == 24 || nBits == 32;
}

// Rows are padded to whole 32-bit units: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
// units, so 16 bytes.
size_t RowBytesOf(int32_t nWidth, uint16_t nBits) {
    return (static_cast<uint64_t>(nWidth) * nBits + 31) / 32 * 4;
}

// How a picture's rows lie in memory: the memory row of top-down row r.
struct Picture {
    // Not owned; the bits must outlive the Picture. The Put functions cast the const away, so only
    // a Picture of a writable bitmap may be their target.
    const uint8_t* pBits;
    int32_t nWidth;
    int32_t nHeight;  // rows, positive
    bool bBottomUp;
    uint16_t nBits;
    size_t nRowBytes;
    // May be null when nColors is 0, since Color tests the index against nColors before it reads
    // the table.
    const uint32_t* pColors;
    uint32_t nColors;

    const uint8_t* Row(int32_t r) const {
        // In a bottom-up picture of 4 rows, top-down row 0 is memory row 3. The caller must keep r
        // within 0 to nHeight - 1; nothing is checked here.
        const int32_t m = bBottomUp ? nHeight - 1 - r : r;
        return pBits + static_cast<size_t>(m) * nRowBytes;
    }
    // The palette index of the pixel at (x, r) of a 1-, 4- or 8-bit picture.
    uint32_t Index(int32_t x, int32_t r) const {
        const uint8_t* p = Row(r);
        switch (nBits) {
            case 1:
                // The leftmost pixel is the highest bit: x = 10 lies in byte 1, shifted right by 7
                // - 2 = 5.
                return (p[x / 8] >> (7 - (x & 7))) & 1;
            case 4:
                // The even pixel of a pair is in the high four bits.
                return (x & 1) ? (p[x / 2] & 0x0F) : (p[x / 2] >> 4);
            default:
                return p[x];
        }
    }
    // 0x00RRGGBB of the pixel at (x, r).
    uint32_t Color(int32_t x, int32_t r) const {
        const uint8_t* p = Row(r);
        uint32_t nIndex = 0;
        switch (nBits) {
            case 1:
            case 4:
            case 8:
                nIndex = Index(x, r);
                break;
            case 16: {
                const uint32_t v = p[2 * x] | (uint32_t{p[2 * x + 1]} << 8);
                // Each 5-bit channel is widened by repeating its top bits below, so that the full
                // range is reached: 31 becomes 248 | 7 = 255, and 16 becomes 128 | 4 = 132.
                const uint32_t b = v & 31, g = (v >> 5) & 31, rr = (v >> 10) & 31;
                return (((rr << 3) | (rr >> 2)) << 16) | (((g << 3) | (g >> 2)) << 8) | (b << 3) |
                       (b >> 2);
            }
            case 24:
                return p[3 * x] | (uint32_t{p[3 * x + 1]} << 8) | (uint32_t{p[3 * x + 2]} << 16);
            default: {
                uint32_t v;
                std::memcpy(&v, p + 4 * static_cast<size_t>(x), 4);
                // The fourth byte is dropped, so alpha does not travel through a copy.
                return v & 0xFFFFFF;
            }
        }
        // An index beyond the table reads as black.
        return nIndex < nColors ? (pColors[nIndex] & 0xFFFFFF) : 0;
    }
};

// A positive height means bottom-up rows, a negative one top-down. The colour count is always 256,
// the size of m_colors; entries that were never set are 0, black.
Picture PictureOf(const SurfaceBitmap* pBitmap) {
    const SurfaceBitmapHeader& h = pBitmap->m_header;
    return Picture{pBitmap->m_pBits,  h.nWidth,    h.nHeight < 0 ? -h.nHeight : h.nHeight,
                   h.nHeight > 0,     h.nBitCount, pBitmap->m_nRowBytes,
                   pBitmap->m_colors, 256};
}

// The nearest entry of a colour table (squared distance in R, G, B; the
// first of equals), with a small cache: pictures repeat their colours.
class NearestColor {
public:
    // The table is kept by pointer and the cached answers are never dropped, so it must not change
    // while this object lives. Stretch makes a new one for each call.
    NearestColor(const uint32_t* pTable, uint32_t nEntries)
        : m_pTable(pTable), m_nEntries(nEntries) {}
    uint32_t IndexOf(uint32_t nColor) {
        nColor &= 0xFFFFFF;
        // The multiplication wraps at 32 bits and its top 10 bits choose one of the 1,024 slots.
        // Colours that share a slot simply replace each other.
        Slot& slot = m_cache[(nColor * 2654435761u) >> 22];
        // The key is the colour plus 1, so black (key 1) is not mistaken for an empty slot (key
        // 0).
        if (slot.nKey == nColor + 1) {
            return slot.nIndex;
        }
        uint32_t nBest = 0;
        int64_t nBestDistance = INT64_MAX;
        // Stops at an exact match, as nothing can be nearer.
        for (uint32_t i = 0; i < m_nEntries && nBestDistance != 0; ++i) {
            const int64_t dr = int64_t((m_pTable[i] >> 16) & 0xFF) - int64_t((nColor >> 16) & 0xFF);
            const int64_t dg = int64_t((m_pTable[i] >> 8) & 0xFF) - int64_t((nColor >> 8) & 0xFF);
            const int64_t db = int64_t(m_pTable[i] & 0xFF) - int64_t(nColor & 0xFF);
            const int64_t d = dr * dr + dg * dg + db * db;
            // Strictly less, so the lowest index wins among equally near entries.
            if (d < nBestDistance) {
                nBestDistance = d;
                nBest = i;
            }
        }
        slot = Slot{nColor + 1, nBest};
        return nBest;
    }

private:
    struct Slot {
        uint32_t nKey = 0;  // colour + 1; 0 empty
        uint32_t nIndex = 0;
    };
    const uint32_t* m_pTable;
    uint32_t m_nEntries;
    Slot m_cache[1024];
};

// Below 8 bits a byte holds several pixels, so the neighbours' bits are read and put back. Higher
// bits of nIndex than the depth can hold are cut off.
void PutIndex(const Picture& pic, int32_t x, int32_t r, uint32_t nIndex) {
    auto* p = const_cast<uint8_t*>(pic.Row(r));
    switch (pic.nBits) {
        case 1: {
            // For x = 10 the mask is 0x80 >> 2 = 0x20, in byte 1.
            const uint8_t nBit = static_cast<uint8_t>(0x80 >> (x & 7));
            p[x / 8] = static_cast<uint8_t>((p[x / 8] & ~nBit) | ((nIndex & 1) ? nBit : 0));
            break;
        }
        case 4:
            p[x / 2] = (x & 1) ? static_cast<uint8_t>((p[x / 2] & 0xF0) | (nIndex & 0x0F))
                               : static_cast<uint8_t>((p[x / 2] & 0x0F) | ((nIndex & 0x0F) << 4));
            break;
        default:
            p[x] = static_cast<uint8_t>(nIndex);
            break;
    }
}

void PutColor(const Picture& pic, int32_t x, int32_t r, uint32_t nColor, NearestColor& nearest) {
    auto* p = const_cast<uint8_t*>(pic.Row(r));
    switch (pic.nBits) {
        case 32:
            // Color gives values below 0x01000000, so the fourth byte of the target pixel becomes
            // 0.
            std::memcpy(p + 4 * static_cast<size_t>(x), &nColor, 4);
            break;
        case 24:
            p[3 * x] = static_cast<uint8_t>(nColor);
            p[3 * x + 1] = static_cast<uint8_t>(nColor >> 8);
            p[3 * x + 2] = static_cast<uint8_t>(nColor >> 16);
            break;
        case 16: {
            // x1R5G5B5: the top five bits of each channel.
            const uint32_t v =
                (((nColor >> 19) & 31) << 10) | (((nColor >> 11) & 31) << 5) | ((nColor >> 3) & 31);
            p[2 * x] = static_cast<uint8_t>(v);
            p[2 * x + 1] = static_cast<uint8_t>(v >> 8);
            break;
        }
        default:
            PutIndex(pic, x, r, nearest.IndexOf(nColor));
            break;
    }
}

// Nearest-pixel stretch of a source area onto a target area, both given in
// top-down coordinates; what lies outside either picture is left out.
bool Stretch(SurfaceBitmap* pTarget, int32_t x, int32_t y, int32_t w, int32_t h,
             const Picture& source, int32_t sx, int32_t sy, int32_t sw, int32_t sh) {
    // Empty and negative sizes fail here, which also keeps the divisions by h and w below from
    // dividing by zero.
    if (pTarget == nullptr || w <= 0 || h <= 0 || sw <= 0 || sh <= 0) {
        return false;
    }
    const Picture target = PictureOf(pTarget);
    // The size of the target's table, such as 16 for 4 bits. It is 0 for 16 bits and more, where
    // PutColor never asks for the nearest colour.
    const uint32_t nTargetEntries = target.nBits <= 8 ? (1u << target.nBits) : 0;
    // Palette pictures of one depth with the same table keep their indices.
    const bool bSameIndices =
        nTargetEntries != 0 && source.nBits == target.nBits && source.nColors >= nTargetEntries &&
        std::memcmp(source.pColors, target.pColors, 4 * size_t{nTargetEntries}) == 0;
    NearestColor nearest(target.pColors, nTargetEntries);
    // The counters are 64-bit so that y + j and j * sh cannot overflow with large arguments.
    for (int64_t j = 0; j < h; ++j) {
        const int64_t ty = y + j;
        if (ty < 0 || ty >= target.nHeight) {
            continue;
        }
        // Rounds down to the source row. Stretching 2 rows to 4 reads rows 0, 0, 1, 1; shrinking 4
        // to 2 reads rows 0 and 2. The proportion uses the unclipped sizes, so clipping does not
        // shift the picture.
        const int64_t ry = sy + j * sh / h;
        if (ry < 0 || ry >= source.nHeight) {
            continue;
        }
        for (int64_t i = 0; i < w; ++i) {
            const int64_t tx = x + i;
            if (tx < 0 || tx >= target.nWidth) {
                continue;
            }
            const int64_t rx = sx + i * sw / w;
            if (rx < 0 || rx >= source.nWidth) {
                continue;
            }
            if (bSameIndices) {
                PutIndex(target, static_cast<int32_t>(tx), static_cast<int32_t>(ty),
                         source.Index(static_cast<int32_t>(rx), static_cast<int32_t>(ry)));
            } else {
                PutColor(target, static_cast<int32_t>(tx), static_cast<int32_t>(ty),
                         source.Color(static_cast<int32_t>(rx), static_cast<int32_t>(ry)), nearest);
            }
        }
    }
    // Also true when everything was clipped away and no pixel was written.
    return true;
}

}  // namespace

MemorySurface* CreateMemorySurface() {
    return new (std::nothrow) MemorySurface;
}

// The selected bitmap is left alone; whoever created it still has to delete it.
bool DeleteMemorySurface(MemorySurface* pSurface) {
    delete pSurface;
    return pSurface != nullptr;
}

// On success the caller owns the bitmap, while the address in *ppBits belongs to it and ends with
// DeleteSurfaceBitmap. On failure *ppBits is null.
SurfaceBitmap* CreateSurfaceBitmap(const SurfaceBitmapHeader& header, void** ppBits) {
    if (ppBits != nullptr) {
        *ppBits = nullptr;
    }
    if (header.nWidth <= 0 || header.nHeight == 0 || !DepthSupported(header.nBitCount)) {
        return nullptr;
    }
    // Widened before the sign is changed, since the lowest int32_t has no positive counterpart in
    // 32 bits.
    const uint64_t nRows = header.nHeight < 0 ? -int64_t{header.nHeight} : header.nHeight;
    const uint64_t nRowBytes = RowBytesOf(header.nWidth, header.nBitCount);
    const uint64_t nBytes = nRowBytes * nRows;
    // An image size of 0 means unspecified; any other must cover all the padded rows. A 5 x 2
    // picture of 24 bits needs 32 bytes, so 30 is refused.
    if (nBytes > 0x7FFFFFFF || (header.nImageSize != 0 && header.nImageSize < nBytes)) {
        return nullptr;
    }
    auto* pBitmap = new (std::nothrow) SurfaceBitmap;
    if (pBitmap == nullptr) {
        return nullptr;
    }
    // Zeroed, so a new bitmap is black, or index 0 throughout in a palette depth.
    pBitmap->m_pBits = static_cast<uint8_t*>(std::calloc(nBytes, 1));
    if (pBitmap->m_pBits == nullptr) {
        delete pBitmap;
        return nullptr;
    }
    pBitmap->m_header = header;
    // The stored size is the computed one, even when the caller gave 0 or more than needed.
    pBitmap->m_header.nImageSize = static_cast<uint32_t>(nBytes);
    pBitmap->m_nRowBytes = nRowBytes;
    if (ppBits != nullptr) {
        *ppBits = pBitmap->m_pBits;
    }
    return pBitmap;
}

bool DeleteSurfaceBitmap(SurfaceBitmap* pBitmap) {
    if (pBitmap == nullptr) {
        return false;
    }
    std::free(pBitmap->m_pBits);
    delete pBitmap;
    return true;
}

// Returns the bitmap selected before, so that the caller can put it back or delete it. A null
// bitmap deselects. Null comes back both for a null surface and when nothing was selected.
SurfaceBitmap* SelectSurfaceBitmap(MemorySurface* pSurface, SurfaceBitmap* pBitmap) {
    if (pSurface == nullptr) {
        return nullptr;
    }
    SurfaceBitmap* pOld = pSurface->m_pBitmap;
    pSurface->m_pBitmap = pBitmap;
    return pOld;
}

SurfaceBitmap* GetSurfaceBitmap(const MemorySurface* pSurface) {
    return pSurface != nullptr ? pSurface->m_pBitmap : nullptr;
}

// Returns how many entries were set, cut at the end of the table: on a 4-bit bitmap, nFirst 14
// with nCount 5 sets entries 14 and 15 and returns 2. Pixels keep their indices, so those already
// drawn change colour.
uint32_t SetSurfaceColorTable(MemorySurface* pSurface, uint32_t nFirst, uint32_t nCount,
                              const uint32_t* pEntries) {
    if (pSurface == nullptr || pSurface->m_pBitmap == nullptr ||
        pSurface->m_pBitmap->m_header.nBitCount > 8 || nFirst >= 256) {
        return 0;
    }
    const uint32_t nEntries = 1u << pSurface->m_pBitmap->m_header.nBitCount;
    uint32_t n = 0;
    for (; n < nCount && nFirst + n < nEntries; ++n) {
        pSurface->m_pBitmap->m_colors[nFirst + n] = pEntries[n];
    }
    return n;
}

SurfaceBitmapHeader GetSurfaceBitmapHeader(const SurfaceBitmap* pBitmap) {
    return pBitmap != nullptr ? pBitmap->m_header : SurfaceBitmapHeader{};
}

void* GetSurfaceBitmapBits(const SurfaceBitmap* pBitmap) {
    return pBitmap != nullptr ? pBitmap->m_pBits : nullptr;
}

// Coordinates are top-down whatever the row order in memory. Outside the bitmap, or without one,
// the result is 0, which is also what a black pixel gives.
uint32_t GetSurfacePixel(const MemorySurface* pSurface, int32_t x, int32_t y) {
    if (pSurface == nullptr || pSurface->m_pBitmap == nullptr) {
        return 0;
    }
    const Picture pic = PictureOf(pSurface->m_pBitmap);
    if (x < 0 || y < 0 || x >= pic.nWidth || y >= pic.nHeight) {
        return 0;
    }
    return pic.Color(x, y);
}

// With equal sizes the stretch maps each pixel to itself, i * w / w = i.
bool CopySurfaceArea(MemorySurface* pTarget, int32_t x, int32_t y, int32_t w, int32_t h,
                     const MemorySurface* pSource, int32_t sx, int32_t sy) {
    return StretchSurfaceArea(pTarget, x, y, w, h, pSource, sx, sy, w, h);
}

bool StretchSurfaceArea(MemorySurface* pTarget, int32_t x, int32_t y, int32_t w, int32_t h,
                        const MemorySurface* pSource, int32_t sx, int32_t sy, int32_t sw,
                        int32_t sh) {
    if (pTarget == nullptr || pSource == nullptr || pSource->m_pBitmap == nullptr) {
        return false;
    }
    // A target surface without a bitmap is not tested above; Stretch refuses the null pointer.
    return Stretch(pTarget->m_pBitmap, x, y, w, h, PictureOf(pSource->m_pBitmap), sx, sy, sw, sh);
}

int StretchBitsToSurface(MemorySurface* pTarget, int32_t x, int32_t y, int32_t w, int32_t h,
                         int32_t sx, int32_t sy, int32_t sw, int32_t sh, const void* pBits,
                         const SurfaceBitmapHeader& header, const uint32_t* pColorTable,
                         uint32_t nColorEntries) {
    if (pTarget == nullptr || pBits == nullptr || header.nWidth <= 0 || header.nHeight == 0 ||
        !DepthSupported(header.nBitCount)) {
        return kSurfaceError;
    }
    const int32_t nRows = header.nHeight < 0 ? -header.nHeight : header.nHeight;
    // Only describes the caller's memory, nothing is copied: pBits must hold all the padded rows
    // of the header's picture, and pColorTable at least nColorEntries entries.
    const Picture source{static_cast<const uint8_t*>(pBits),
                         header.nWidth,
                         nRows,
                         header.nHeight > 0,
                         header.nBitCount,
                         RowBytesOf(header.nWidth, header.nBitCount),
                         pColorTable,
                         pColorTable != nullptr ? nColorEntries : 0};
    // The source y of a bottom-up bitmap counts from its bottom row.
    const int64_t nTop = header.nHeight > 0 ? int64_t{nRows} - (int64_t{sy} + sh) : sy;
    if (nTop < INT32_MIN || nTop > INT32_MAX ||
        !Stretch(pTarget->m_pBitmap, x, y, w, h, source, sx, static_cast<int32_t>(nTop), sw, sh)) {
        return kSurfaceError;
    }
    // The requested number of source rows, not the number drawn after clipping.
    return sh;
}

}  // namespace Platform
