// Memory surfaces: off-screen drawing targets holding one selected surface
// bitmap (device-independent pixel memory that the caller may write
// directly), with the copies between them: straight and stretched copies from
// surface to surface, and the stretched copy of caller pixel memory described
// by a bitmap header. The window layer presents a surface's bitmap.
//
// Coordinates on a surface count rows from the top. A bitmap with a positive
// header height stores its bottom row first in memory, one with a negative
// height its top row first. Rows of a bitmap's memory are padded to 4 bytes.
#pragma once

#include <cstdint>

namespace Platform {

class MemorySurface;
class SurfaceBitmap;

// The fields of a bitmap header that surfaces read: 1, 4 and 8 bits per pixel
// index a colour table of B, G, R, 0 entries; 16 bits are x1R5G5B5; 24 bits
// B, G, R; 32 bits B, G, R, x.
struct SurfaceBitmapHeader {
    int32_t nWidth;
    int32_t nHeight;  // positive: bottom-up rows; negative: top-down
    uint16_t nBitCount;
    uint32_t nImageSize;  // bytes of pixel memory, 0 to compute it
};

// The failure answer of StretchBitsToSurface.
constexpr int kSurfaceError = -1;

// A surface of the screen's depth (32 bits) without a bitmap.
MemorySurface* CreateMemorySurface();
bool DeleteMemorySurface(MemorySurface* pSurface);

// A bitmap whose pixel memory (zero-filled, *ppBits) lives until it is
// deleted; null for a width, height or depth it cannot hold.
SurfaceBitmap* CreateSurfaceBitmap(const SurfaceBitmapHeader& header, void** ppBits);
bool DeleteSurfaceBitmap(SurfaceBitmap* pBitmap);
// Selects a bitmap into a surface; returns the one selected before (or null).
SurfaceBitmap* SelectSurfaceBitmap(MemorySurface* pSurface, SurfaceBitmap* pBitmap);
SurfaceBitmap* GetSurfaceBitmap(const MemorySurface* pSurface);
// Sets entries of the colour table of the bitmap selected into a surface;
// the number of entries set.
uint32_t SetSurfaceColorTable(MemorySurface* pSurface, uint32_t nFirst, uint32_t nCount,
                              const uint32_t* pEntries);

// The header and pixel memory of a bitmap.
SurfaceBitmapHeader GetSurfaceBitmapHeader(const SurfaceBitmap* pBitmap);
void* GetSurfaceBitmapBits(const SurfaceBitmap* pBitmap);
// The colour (0x00RRGGBB) at (x, y) of a surface's bitmap, top-down; 0
// outside it.
uint32_t GetSurfacePixel(const MemorySurface* pSurface, int32_t x, int32_t y);

// Copies a w x h area of one surface onto another at (x, y); the parts
// outside either bitmap are left out. Every depth is a target: 24 and 32 bits
// take the colour, 16 bits the top five bits of each channel, 1, 4 and 8 bits
// the index of the nearest colour of the target's table (the first of equally
// near ones), or the source's own index when both have that depth and the
// same table. False when a surface has no bitmap or a size is not positive.
bool CopySurfaceArea(MemorySurface* pTarget, int32_t x, int32_t y, int32_t w, int32_t h,
                     const MemorySurface* pSource, int32_t sx, int32_t sy);
// Stretches the source area onto the target area (nearest pixel).
bool StretchSurfaceArea(MemorySurface* pTarget, int32_t x, int32_t y, int32_t w, int32_t h,
                        const MemorySurface* pSource, int32_t sx, int32_t sy, int32_t sw,
                        int32_t sh);
// Stretches an area of caller pixel memory onto the target area. The source
// y counts rows from the bottom of a bottom-up bitmap (from the top of a
// top-down one). Returns the number of rows of the source area, or
// kSurfaceError.
int StretchBitsToSurface(MemorySurface* pTarget, int32_t x, int32_t y, int32_t w, int32_t h,
                         int32_t sx, int32_t sy, int32_t sw, int32_t sh, const void* pBits,
                         const SurfaceBitmapHeader& header, const uint32_t* pColorTable,
                         uint32_t nColorEntries);

}  // namespace Platform
