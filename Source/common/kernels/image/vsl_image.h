// Image records of the kernels: the one record through which every kernel
// sees a picture, its creation, views, reference counts, flipping, filling,
// single-pixel access, drawing to a memory surface, blit clipping and the
// small 2D geometry helpers of the renderer's 2D paths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/qgx_export.h"

namespace Platform {
class MemorySurface;
class SurfaceBitmap;
}  // namespace Platform

// Header sizes: they tell a view from an owned record. The numbers are the
// record's tags, not the C++ sizes (the pointer fields are native here).
enum : uint32_t {
    VSL_IMAGE_VIEW_HEADER = 48,
    VSL_IMAGE_OWNED_HEADER = 76,
};

// The image layer's format word.
enum : uint32_t {
    formatTypeMask = 0xFFFF,
    formatDefaultRGBA = 0,
    formatRGB = 1,
    formatGray = 2,
    formatBGR = 3,
    formatYUV = 4,
    formatHSB = 6,
    formatFloatColor = 0x4003,
    formatZ = 0x2005,
    formatDepth = 0x12005,
    formatFlagDepth = 0x10000,
    formatFlagPalette = 0x1000000,
    formatFlagClipping = 0x2000000,
    formatFlagAlpha = 0x4000000,
    formatFlagNoProductOfAlpha = 0x8000000,
    formatFlagSideBySide = 0x10000000,
    formatARGB = 0x4000001,
    formatABGR = 0x4000003,
};

// Creation options.
enum : uint32_t {
    VSL_IMAGE_OPTION_SURFACE = 0x01,  // pixels in a surface bitmap with its memory surface
    VSL_IMAGE_OPTION_SHARE = 0x10,    // vslCreateImage32: share the source's pixels at any depth
};

// The kernels' limits: wider or higher images and longer strides are refused
// by the kernels that keep coordinates or strides in 16-bit lanes, and take
// the scalar path elsewhere.
enum : int32_t {
    VSL_IMAGE_KERNEL_MAX_PIXELS = 32768,
    VSL_IMAGE_KERNEL_MAX_STRIDE = 32767,
};

struct VSLImageInfo;

// A release notification: linked into an owned record's release list by the
// record's owner, called once when the record is destroyed.
struct VSLImageReleaseNode {
    uint32_t m_nUser0;  // for the owner's use
    uint32_t m_nUser1;
    VSLImageReleaseNode* m_pNext;
    void (*m_pfnRelease)(VSLImageInfo* pImage, VSLImageReleaseNode* pNode);
};

struct VSLImageInfo {
    // Fields of a view (header size 48).
    uint32_t m_nHeaderSize;      // 76 owned, 48 view
    uint32_t m_nFormat;          // format word
    uint32_t m_nReserved;        // 0 when created; copied into views
    uint8_t* m_pPixels;          // row 0
    uint32_t* m_pPalette;        // B, G, R, 0 entries, or null
    uint32_t m_nPaletteEntries;  // 0 without palette
    int32_t m_nWidth;
    int32_t m_nHeight;
    uint32_t m_nBitsPerPixel;  // 1, 4, 8, 16, 24 or 32
    int32_t m_nStride;         // negative when row 0 lies at the highest address
    int32_t m_nSize;           // stride times the rows covered (the stride's sign)
    uint32_t m_nColorKey;      // transparent value under formatFlagClipping
    // Fields of an owned record (header size 76) only.
    VSLImageReleaseNode* m_pReleaseList;
    uint32_t m_nOptions;  // creation options; bit 0 when the pixels live in a surface bitmap
    Platform::MemorySurface* m_pSurface;  // memory surface holding the bitmap (option bit 0)
    Platform::SurfaceBitmap* m_pBitmap;   // the surface bitmap (option bit 0)
    uint8_t** m_ppRows;                   // height row addresses
    uint32_t m_nWidthMask;                // largest 2^k - 1 not above the width
    uint32_t m_nHeightMask;               // likewise for the height
};

// Integer and float points and rectangles of the interfaces below.
struct VSLIntPoint {
    int32_t x, y;
};
struct VSLFloatPoint {
    float x, y;
};
struct VSLIntSize {
    int32_t cx, cy;
};
// Inclusive right and bottom where an interface says so.
struct VSLIntRect {
    int32_t left, top, right, bottom;
};
// (x, y, width, height).
struct VSLIntArea {
    int32_t x, y, w, h;
};
// x' = a x + c y + tx, y' = b x + d y + ty (the translation held apart).
struct VSLMatrix2D {
    float a, b, c, d;
};

extern "C" {

QGX_EXPORT VSLImageInfo* vslCreateImage(uint32_t nFormat, int32_t nWidth, int32_t nHeight,
                                        uint32_t nBitsPerPixel, uint32_t nOptions);
// pRegion: inclusive (left, top, right, bottom), or null for the whole source.
QGX_EXPORT VSLImageInfo* vslCreateImage32(const VSLImageInfo* pSource, const VSLIntRect* pRegion,
                                          uint32_t nOptions);
QGX_EXPORT VSLImageInfo* vslDuplicateImage(const VSLImageInfo* pSource, uint32_t nOptions);
QGX_EXPORT int vslGetImageView(VSLImageInfo* pView, const VSLImageInfo* pSource,
                               const VSLIntArea* pArea);
QGX_EXPORT int vslGetSecondSideView(const VSLImageInfo* pSource, VSLImageInfo* pView);
QGX_EXPORT int vslAddRefImage(VSLImageInfo* pImage);
QGX_EXPORT int vslReleaseImage(VSLImageInfo* pImage);
QGX_EXPORT int vslFlipImage(VSLImageInfo* pImage);
QGX_EXPORT int vslFillImage(VSLImageInfo* pImage, uint32_t nValue);
QGX_EXPORT uint32_t vslGetPixel(const VSLImageInfo* pImage, int32_t x, int32_t y);
QGX_EXPORT int vslSetPixel(VSLImageInfo* pImage, int32_t x, int32_t y, uint32_t nValue);
// The memory surface of a surface-backed owned record, else null.
QGX_EXPORT Platform::MemorySurface* vslGetImageDC(const VSLImageInfo* pImage);
// Draws the record (or its inclusive source rectangle) onto a memory surface
// at (x, y), stretched to pDestSize when given.
QGX_EXPORT int vslBlitImage(Platform::MemorySurface* pTarget, const VSLImageInfo* pImage, int32_t x,
                            int32_t y, const VSLIntSize* pDestSize, const VSLIntRect* pSourceRect);
QGX_EXPORT VSLIntArea* vslClipBlitRect(VSLIntArea* pResult, const VSLIntRect* pClip,
                                       const VSLIntRect* pSource, const VSLIntPoint* pDest,
                                       const VSLIntSize* pSourceSize);

// 2D geometry of the renderer's 2D paths.
QGX_EXPORT float* vslSinCos(float* pResult, float fAngle);  // cosine, sine
QGX_EXPORT int vslSolveAffine2D(VSLMatrix2D* pMatrix, VSLFloatPoint* pTranslation,
                                const VSLFloatPoint* pDest, const VSLFloatPoint* pSource);
QGX_EXPORT int vslTransformPoints2D(const VSLMatrix2D* pMatrix, const VSLFloatPoint* pTranslation,
                                    VSLFloatPoint* pDest, const VSLFloatPoint* pSource,
                                    uint32_t nCount);
QGX_EXPORT int vslMakeRotationMatrix2D(VSLMatrix2D* pMatrix, VSLIntPoint* pOrigin,
                                       const VSLIntPoint* pPivot, float fScaleX, float fScaleY,
                                       float fAngle, float fSkewAngle, uint32_t nFlags);

}  // extern "C"

// True when a kernel that keeps coordinates in 16-bit lanes may take the
// image: width and height within 32,768 pixels, |stride| within 32,767 bytes.
inline bool vslImageWithinKernelLimits(const VSLImageInfo* pImage) {
    const int64_t nStride = pImage->m_nStride;
    return pImage->m_nWidth <= VSL_IMAGE_KERNEL_MAX_PIXELS &&
           pImage->m_nHeight <= VSL_IMAGE_KERNEL_MAX_PIXELS &&
           nStride <= VSL_IMAGE_KERNEL_MAX_STRIDE && nStride >= -VSL_IMAGE_KERNEL_MAX_STRIDE;
}

// Row y of a record or view.
inline uint8_t* vslImageRow(const VSLImageInfo* pImage, int32_t y) {
    return pImage->m_pPixels + static_cast<ptrdiff_t>(y) * pImage->m_nStride;
}
