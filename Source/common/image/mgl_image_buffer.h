// Image buffer records: the 40-byte description of a buffer, the
// reference-counted record that owns (a root) or borrows (a view) its pixel
// block and palette, the format codes and flags, and the functions that
// create, view, clip and release records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/image/mgl_geometry.h"
#include "common/kernels/image/vsl_image.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLImageBufferInterface;

// Format codes: the low 16 bits are the colour type, the high bits flags.
// They are the kernels' own codes, named here too: a program that uses this
// namespace and includes the kernels' image header sees one entity under
// each name, never two.
using ::formatABGR;
using ::formatARGB;
using ::formatBGR;
using ::formatDefaultRGBA;
using ::formatDepth;
using ::formatFlagAlpha;
using ::formatFlagClipping;
using ::formatFlagDepth;
using ::formatFlagNoProductOfAlpha;
using ::formatFlagPalette;
using ::formatFlagSideBySide;
using ::formatFloatColor;
using ::formatGray;
using ::formatHSB;
using ::formatRGB;
using ::formatTypeMask;
using ::formatYUV;
using ::formatZ;

// Sides of a side-by-side stereo buffer.
enum : int32_t {
    stereoBoth = -1,
    stereoRight = 0,
    stereoLeft = 1,
};

// Record flags (MGLImageBuffer::nFlags).
enum : uint64_t {
    imageFlagPixelAlign4 = 0x1,
    imageFlagPowerOf2 = 0x2,
    imageFlagPackedLine = 0x4,
    imageFlagNoBuffer = 0x8,
    imageFlagNoReadable = 0x10,
    imageFlagNoWritable = 0x20,
    imageFlagMipmap = 0x100,
    imageFlagCubeFace = 0x200,
    imageFlagVolume = 0x400,
    imageFlagMultiSample = 0x800,
    imageFlagDeviceOption = 0x8000,
    imageFlagDeviceFormat = 0x10000,
    imageFlagCubeFaceMask = 0x7000,
    imageFlagCubeFaceShift = 12,
    imageFlagDeviceParameterMask = 0x7F000000,
};

// Public buffer flags of the image interface.
enum : uint32_t {
    bufferOnMemory = 0,
    bufferNoWritable = 0x1,
    bufferNoReadable = 0x2,
    bufferNonPowerOf2 = 0x8,
    bufferForTexture = 0x10,
    bufferForMipmapTexture = 0x20,
    bufferForRenderTarget = 0x40,
    bufferCubeMap = 0x80,
    bufferOnDeviceOnly = 0x100,
    bufferDeviceOption = 0x200,
    bufferMultiSample = 0x400,
    bufferDeviceFormat = 0x800,
    bufferVolume = 0x1000,
    bufferDeviceParameterMask = 0x7F000000,
};

struct MGLPoint {
    int32_t x, y;
};

// The description of a buffer without its memory: ten 32-bit words, copied
// as they are into and out of VM memory.
struct MGLImageBufferInfo {
    uint32_t format;
    uint32_t depth;  // bits per pixel
    int32_t width;
    int32_t height;
    MGLPoint ptOrigin;   // hot spot, carried along
    uint32_t colorClip;  // colour key under formatFlagClipping
    int32_t pitchPixel;  // bytes per pixel; 0 lets creation derive it
    int32_t pitchLine;   // bytes per row; 0 lets creation derive it; negative bottom-up
    uint32_t reserved;
};
static_assert(sizeof(MGLImageBufferInfo) == 40);

// A buffer record. A root owns its counted pixel block and its palette; a
// view borrows both from exactly one root (pParent) and describes a
// rectangle (and side) of it. Pixel (x, y) is at pImage + y * pitchLine +
// x * pitchPixel.
struct MGLImageBuffer {
    uint32_t format;
    uint32_t depth;
    int32_t width;
    int32_t height;
    MGLPoint ptOrigin;
    uint32_t colorClip;
    int32_t pitchPixel;
    int32_t pitchLine;
    uint32_t reserved;
    uint32_t* pPalette;  // 256 entries (B, G, R, A), or null
    uint8_t* pImage;     // this record's top-left pixel, or null
    uint64_t nFlags;
    MGLImageBufferInterface* pInterface;  // head of the buffer-interface chain
    MGLImageBuffer* pParent;              // the root of a view; null for a root
    MGLRect rectClip;                     // a view's rectangle in its root
    int32_t nRefCount;
    int32_t nLayerCount;
    int32_t nLayerWidth;
    int32_t nLayerHeight;
    // Kept by a counted view: the counted pixel block and palette of its
    // root that its pixels and palette lie in, each with one reference, so
    // that they outlive a reshaping of the root (rebinding, normalisation)
    // while the view exists. Null in roots and uncounted views.
    uint8_t* pHeldImage;
    uint32_t* pHeldPalette;
};

// The limits creation keeps to: a side of at most 32,768 pixels and a pixel
// block of at most 2 GiB.
enum : int64_t {
    MGL_IMAGE_MAX_SIDE = 32768,
    MGL_IMAGE_MAX_BLOCK_BYTES = int64_t{1} << 31,
};

QGX_EXPORT void mglInitImageBufferInfo(MGLImageBufferInfo* pInfo);
QGX_EXPORT void mglInitEmptyImageBuffer(MGLImageBuffer* pBuffer);
QGX_EXPORT void mglInitImageBufferFromInfo(MGLImageBuffer* pBuffer,
                                           const MGLImageBufferInfo* pInfo);
QGX_EXPORT void mglCopyImageBufferInfo(MGLImageBufferInfo* pInfo, const MGLImageBuffer* pBuffer);
// Narrows pRect to its intersection with pOther (both inclusive) and returns
// true; when they do not meet, pRect becomes (0, 0, -1, -1) and false.
QGX_EXPORT bool mglIntersectRect(MGLBoundRect* pRect, const MGLBoundRect* pOther);
// An uncounted view of a rectangle of pSource, filled in place; false (width
// and height 0) when the rectangle misses the source.
QGX_EXPORT bool mglSetImageBufferView(MGLImageBuffer* pView, const MGLImageBuffer* pSource,
                                      const MGLRect* pRect);
QGX_EXPORT MGLImageBuffer* mglCopyImageBufferRecord(MGLImageBuffer* pDst,
                                                    const MGLImageBuffer* pSrc);
// A new counted record with its memory (count 1): a root, or a view of a
// larger root. Null for a refused description or when memory runs out.
QGX_EXPORT MGLImageBuffer* mglCreateImageBuffer(const MGLImageBufferInfo* pInfo, int32_t nFlags);
// A new counted view of a rectangle (null: all) and side of pSource; views
// never stack.
QGX_EXPORT MGLImageBuffer* mglCreateImageBufferView(MGLImageBuffer* pSource, const MGLRect* pRect,
                                                    int32_t nSide);
// Turns a counted record into a view of pSource, dropping what it held.
QGX_EXPORT int mglRebindImageBufferView(MGLImageBuffer* pBuffer, MGLImageBuffer* pSource,
                                        const MGLRect* pRect);
QGX_EXPORT int mglAddRefImageBuffer(MGLImageBuffer* pBuffer);
QGX_EXPORT int mglReleaseImageBuffer(MGLImageBuffer* pBuffer);
// Two uncounted views for an operation that puts a rectangle (null: all) of
// pSrc at (x, y) of pDst: 0 when there is something to do, 1 otherwise.
QGX_EXPORT int mglClipImageBufferPair(MGLImageBuffer* pDstView, MGLImageBuffer* pSrcView,
                                      const MGLImageBuffer* pDst, const MGLImageBuffer* pSrc,
                                      int32_t x, int32_t y, const MGLRect* pSrcRect);
// Counted pixel blocks: a 32-bit count and a 32-bit size precede the bytes.
// Palettes of roots are counted blocks of 1,024 bytes too.
QGX_EXPORT uint8_t* mglAllocImageMemory(size_t nBytes);
// Adds a reference to a counted block (nothing for null).
QGX_EXPORT void mglAddRefImageMemory(uint8_t* pPixels);
// Drops one reference; returns the remaining count (the block is freed at 0).
QGX_EXPORT int32_t mglReleaseImageMemory(uint8_t* pPixels);
// Adds a reference to the pixel block that pBuffer's pixels lie in (its
// root's, or the block a view keeps from a root since reshaped); the start
// of that block's pixels, or null.
QGX_EXPORT uint8_t* mglLockRootImageMemory(MGLImageBuffer* pBuffer);
QGX_EXPORT uint64_t mglBufferFlagsToImageFlags(uint32_t nBufferFlags);
QGX_EXPORT uint32_t mglImageFlagsToBufferFlags(uint64_t nImageFlags);
QGX_EXPORT uint32_t mglNextPowerOf2(uint32_t n);

}  // namespace MirelGL
