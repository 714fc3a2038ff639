// Pixel format conversion: row converters chosen once per call, rows taken
// through one scratch buffer.
#include "common/image/mgl_image_convert.h"

#include <cstring>
#include <vector>

#include "common/image/mgl_pixel_functions.h"
#include "common/image/mgl_pixel_rows.h"
#include "common/system/s_allocator_hooks.h"

namespace MirelGL {

namespace {

using RowFn = void (*)(uint8_t* pDst, const uint8_t* pSrc, size_t nPixels);

// Up to four row steps: the first reads the working row, the rest work in
// place on what the first wrote.
struct Route {
    RowFn steps[4] = {};
    int nSteps = 0;
    // The count is not checked here. One AddConverter call adds at most two steps and a conversion
    // runs at most two successful calls on one route, so four slots are enough. Returning true
    // lets callers return the call itself as their result.
    bool Add(RowFn pfn) {
        steps[nSteps++] = pfn;
        return true;
    }
    void Run(uint8_t* pDst, const uint8_t* pSrc, size_t n) const {
        // The first step runs without looking at nSteps, so an empty route must not be run;
        // callers test the result of AddConverter first.
        steps[0](pDst, pSrc, n);
        for (int i = 1; i < nSteps; ++i) {
            steps[i](pDst, pDst, n);
        }
    }
};

uint32_t TypeOf(uint32_t nFormat) {
    return nFormat & 0xFF;
}

bool HasAlpha(uint32_t nFormat) {
    return (nFormat & formatFlagAlpha) != 0;
}

// The colour converter from one 32-bit format to another; false when the
// pair has none.
bool AddConverter(Route* pRoute, uint32_t nDst, uint32_t nSrc, const MGLPixelRows& rows) {
    // The opaque step is needed only when the destination carries alpha and the source has none to
    // give it.
    const bool bFill = HasAlpha(nDst) && !HasAlpha(nSrc);
    const uint32_t d = TypeOf(nDst), s = TypeOf(nSrc);
    auto withFill = [&](RowFn pfn) {
        pRoute->Add(pfn);
        if (bFill) {
            pRoute->Add(rows.pfnOpaque);
        }
        return true;
    };
    if (d == formatRGB) {
        switch (s) {
            case formatRGB: {
                // Opaque pixels are the same premultiplied or straight, so once the alpha is
                // filled the two product flags need no comparison.
                if (bFill) {
                    return pRoute->Add(rows.pfnOpaque);
                }
                const bool bDstStraight = (nDst & formatFlagNoProductOfAlpha) != 0;
                const bool bSrcStraight = (nSrc & formatFlagNoProductOfAlpha) != 0;
                // Equal alpha kinds leave nothing to compute. False here means that no colour step
                // is needed, and the caller goes on to a plain copy or a change of depth.
                if (bDstStraight == bSrcStraight) {
                    return false;
                }
                return pRoute->Add(bSrcStraight ? rows.pfnPremultiply : rows.pfnUnpremultiply);
            }
            case formatGray:
                return pRoute->Add(rows.pfnGrayToRgb);
            case formatBGR:
                return pRoute->Add(bFill ? rows.pfnSwapRedBlueOpaque : rows.pfnSwapRedBlue);
            case formatYUV:
                return withFill(rows.pfnYuvToRgb);
            case formatHSB:
                return withFill(rows.pfnHsbToRgb);
            default:
                return false;
        }
    }
    // Towards types other than RGB, only RGB sources go on, plus gray to BGR. YUV to BGR, for
    // instance, ends here with false, and mglConvertImageBuffer then tries it in two halves.
    if (s != formatRGB && !(d == formatBGR && s == formatGray)) {
        return false;
    }
    switch (d) {
        case formatGray:
            return pRoute->Add(rows.pfnRgbToGray);
        case formatBGR:
            if (s == formatGray) {
                return pRoute->Add(rows.pfnGrayToRgb);
            }
            return pRoute->Add(bFill ? rows.pfnSwapRedBlueOpaque : rows.pfnSwapRedBlue);
        case formatYUV:
            return pRoute->Add(rows.pfnRgbToYuv);
        case formatHSB:
            return pRoute->Add(rows.pfnRgbToHsb);
        default:
            return false;
    }
}

RowFn UnpackerFor(uint32_t nFormat, uint32_t nDepth, int32_t nPitchPixel,
                  const MGLPixelRows& rows) {
    // Two pixels in four bytes: only rows of two bytes a pixel hold them.
    if (TypeOf(nFormat) == formatYUV && (nFormat & 0xFF00) != 0 && nPitchPixel == 2) {
        // The second byte of the format names the order of the packed samples. Depth plays no part
        // in this choice; an unlisted order falls through to the choice by depth below.
        switch ((nFormat >> 8) & 0xFF) {
            case 1:
            case 2:
                return rows.pfnUnpackYuyv;
            case 3:
                return rows.pfnUnpackYvyu;
            case 4:
                return rows.pfnUnpackUyvy;
            default:
                break;
        }
    }
    if (nDepth < 8 || nDepth > 39) {
        return nullptr;
    }
    // Integer division groups the depths: 16 to 23 give 2, 24 to 31 give 3, and 32 to 39 give 4,
    // which returns null because such pixels need no unpacking. Null therefore has two meanings,
    // and the caller tells them apart by pitchPixel.
    switch (nDepth / 8) {
        case 1:
            return rows.pfnUnpack8;
        case 2:
            return HasAlpha(nFormat) ? rows.pfnUnpack4444 : rows.pfnUnpack565;
        case 3:
            return rows.pfnUnpack24;
        default:
            return nullptr;
    }
}

RowFn PackerFor(uint32_t nFormat, uint32_t nDepth, const MGLPixelRows& rows) {
    if (nDepth < 8 || nDepth > 39) {
        return nullptr;
    }
    switch (nDepth / 8) {
        case 1:
            return rows.pfnPack8;
        case 2:
            return HasAlpha(nFormat) ? rows.pfnPack4444 : rows.pfnPack565;
        case 3:
            return rows.pfnPack24;
        default:
            return nullptr;
    }
}

}  // namespace

bool mglPixelRowConverter(MGLPixelRowRoute* pRoute, uint32_t nDst, uint32_t nSrc,
                          const MGLPixelRows& rows) {
    Route route;
    *pRoute = MGLPixelRowRoute{};
    // Only the direct pair is tried, without the detour through RGB that mglConvertImageBuffer
    // takes, so YUV to BGR fails here. The route was cleared above, so a failure leaves it with no
    // steps.
    if (!AddConverter(&route, nDst, nSrc, rows)) {
        return false;
    }
    for (int i = 0; i < route.nSteps; ++i) {
        pRoute->steps[i] = route.steps[i];
    }
    pRoute->nSteps = route.nSteps;
    return route.nSteps > 0;
}

MGLPixelRowFn mglPixelRowUnpacker(uint32_t nFormat, uint32_t nDepth, int32_t nPitchPixel,
                                  const MGLPixelRows& rows) {
    return UnpackerFor(nFormat, nDepth, nPitchPixel, rows);
}

MGLPixelRowFn mglPixelRowPacker(uint32_t nFormat, uint32_t nDepth, const MGLPixelRows& rows) {
    return PackerFor(nFormat, nDepth, rows);
}

int mglConvertImageBuffer(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc, int32_t x, int32_t y,
                          const MGLRect* pSrcRect) {
    if (pDst == nullptr || pSrc == nullptr || pDst->pImage == nullptr || pSrc->pImage == nullptr) {
        return 3;
    }
    const MGLPixelRows& rows = mglPixelRows();
    Route route;
    bool bColour = AddConverter(&route, pDst->format, pSrc->format, rows);
    if (!bColour && (TypeOf(pDst->format) == formatBGR || TypeOf(pSrc->format) == formatBGR)) {
        // Two steps through RGB.
        const uint32_t nMiddle = (pDst->format & ~uint32_t{formatTypeMask}) | formatRGB;
        // The middle format has the destination's flags, so alpha is settled in the first half.
        // YUV without alpha to BGR with alpha becomes YUV to RGB, opaque, then red-blue swap:
        // three steps, the second half seeing equal alpha on both sides.
        route = Route{};
        bColour = AddConverter(&route, nMiddle, pSrc->format, rows) &&
                  AddConverter(&route, pDst->format, nMiddle, rows);
    }
    const RowFn pfnUnpack = UnpackerFor(pSrc->format, pSrc->depth, pSrc->pitchPixel, rows);
    const RowFn pfnPack = PackerFor(pDst->format, pDst->depth, rows);
    // Rows that are read or written as 32-bit pixels must hold them.
    const bool bReads32 = pfnUnpack != nullptr || pSrc->pitchPixel >= 4;
    const bool bWrites32 = pfnPack != nullptr || pDst->pitchPixel >= 4;
    if (bColour && (!bReads32 || !bWrites32)) {
        bColour = false;
    }
    if (!bColour) {
        // With no colour step, a copy is enough when neither side needs unpacking or packing, or
        // when pixels take the same number of bytes on both sides.
        if ((pfnUnpack == nullptr && pfnPack == nullptr) || pDst->pitchPixel == pSrc->pitchPixel) {
            return mglCopyImageBuffer(pDst, pSrc, x, y, pSrcRect);
        }
        if (!bReads32 || !bWrites32) {
            return 3;
        }
    }
    MGLImageBuffer dv, sv;
    // From here on the loop uses dv and sv, not the caller's records; the width and height of dv
    // count for both.
    const int nClip = mglClipImageBufferPair(&dv, &sv, pDst, pSrc, x, y, pSrcRect);
    if (nClip != 0) {
        return nClip;
    }
    // A source that shares memory with the destination is read as it was.
    std::vector<uint8_t> store;
    mglDetachOverlappingSource(&sv, dv, &store);
    const auto n = static_cast<size_t>(dv.width);
    const uint32_t* pPalette = (pSrc->format & formatFlagPalette) ? pSrc->pPalette : nullptr;
    // Room for two rows of 32-bit pixels: at 100 pixels that is 800 bytes, with pSecond starting
    // at byte 400. Nothing returns between here and the free after the loop.
    auto* pScratch = static_cast<uint8_t*>(vsl_stub_malloc(n * 8));
    if (pScratch == nullptr) {
        return 1;
    }
    // Unpacking, then the palette step; 8-bit indices go to their entries
    // in one pass.
    const bool bIndices = pPalette != nullptr && pfnUnpack == rows.pfnUnpack8;
    auto Unpack = [&](uint8_t* pTo, const uint8_t* pFrom) {
        if (bIndices) {
            rows.pfnUnpackPalette8(pTo, pFrom, n, pPalette);
            return;
        }
        // Callers must have checked that pfnUnpack is not null; both uses in the loop do so.
        pfnUnpack(pTo, pFrom, n);
        if (pPalette != nullptr) {
            rows.pfnApplyPalette(pTo, n, pPalette);
        }
    };
    uint8_t* pFirst = pScratch;
    uint8_t* pSecond = pScratch + n * 4;
    // 4:2:2 rows into 32-bit RGB rows in one pass.
    RowFn pfnStraight = nullptr;
    // The single pass applies only if the route is the YUV step alone. An added opaque fill makes
    // two steps and keeps the general path, as does any unpacker not listed below.
    if (bColour && pfnPack == nullptr && pPalette == nullptr && route.nSteps == 1 &&
        route.steps[0] == rows.pfnYuvToRgb) {
        pfnStraight = pfnUnpack == rows.pfnUnpackYuyv   ? rows.pfnYuyvToRgb
                      : pfnUnpack == rows.pfnUnpackYvyu ? rows.pfnYvyuToRgb
                      : pfnUnpack == rows.pfnUnpackUyvy ? rows.pfnUyvyToRgb
                                                        : nullptr;
    }
    for (int32_t j = 0; j < dv.height; ++j) {
        // The product is taken in 64 bits because large images can exceed 32, and pitchLine may be
        // negative for bottom-up rows.
        uint8_t* pDstRow = dv.pImage + int64_t{j} * dv.pitchLine;
        const uint8_t* pSrcRow = sv.pImage + int64_t{j} * sv.pitchLine;
        if (pfnStraight != nullptr) {
            pfnStraight(pDstRow, pSrcRow, n);
            continue;
        }
        // A change of depth alone up to 32 bits writes straight into the destination row.
        if (!bColour && pfnUnpack != nullptr && pfnPack == nullptr) {
            Unpack(pDstRow, pSrcRow);
            continue;
        }
        const uint8_t* pWork = pSrcRow;
        if (pfnUnpack != nullptr) {
            // The unpacked row goes to the second half so that the first stays free for the output
            // of the route.
            Unpack(pSecond, pSrcRow);
            pWork = pSecond;
        }
        if (bColour && pfnPack != nullptr) {
            route.Run(pFirst, pWork, n);
            pfnPack(pDstRow, pFirst, n);
        } else if (bColour) {
            // A 32-bit destination row serves as the working row itself, so the later in-place
            // steps never touch the source.
            route.Run(pDstRow, pWork, n);
        } else {
            // The packer cannot be null here: without colour, two null converters ended in the
            // copy above, and an unpacker alone was handled at the top of the loop.
            pfnPack(pDstRow, pWork, n);
        }
    }
    vsl_stub_free(pScratch);
    return 0;
}

int mglSwapImageRedBlue(MGLImageBuffer* pBuffer) {
    // The loop below touches byte 2 of each pixel, hence at least three bytes per pixel.
    if (pBuffer == nullptr || pBuffer->pImage == nullptr || pBuffer->depth < 24 ||
        pBuffer->pitchPixel < 3) {
        return 3;
    }
    const uint32_t nType = pBuffer->format & formatTypeMask;
    if (nType != formatRGB && nType != formatBGR) {
        return 3;
    }
    const MGLPixelRows& rows = mglPixelRows();
    for (int32_t j = 0; j < pBuffer->height; ++j) {
        uint8_t* p = pBuffer->pImage + int64_t{j} * pBuffer->pitchLine;
        if (pBuffer->pitchPixel == 4) {
            rows.pfnSwapRedBlue(p, p, static_cast<size_t>(pBuffer->width));
            continue;
        }
        // Stepping by pitchPixel leaves byte 1 and anything after byte 2 as it was.
        for (int32_t i = 0; i < pBuffer->width; ++i, p += pBuffer->pitchPixel) {
            const uint8_t t = p[0];
            p[0] = p[2];
            p[2] = t;
        }
    }
    // The type changes together with the bytes, so the colours mean the same as before and a
    // second call restores both. Other format bits are kept.
    pBuffer->format = (pBuffer->format & ~uint32_t{formatTypeMask}) |
                      (nType == formatRGB ? formatBGR : formatRGB);
    return 0;
}

}  // namespace MirelGL
