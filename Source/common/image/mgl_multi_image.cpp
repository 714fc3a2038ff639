// The multi-frame image: frames, animation timing, stacked roots and atlas
// packing.
#include "common/image/mgl_multi_image.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/image/mgl_image_buffer_interface.h"
#include "common/image/mgl_image_convert.h"
#include "common/image/mgl_image_normalize.h"
#include "common/image/mgl_pixel_functions.h"

// Keeps one counted buffer record per frame in an array and makes one of them, or a view of one
// side of it, the current buffer that the inherited single-image code works on. Frames may be
// separate records or views of a shared root: a tall stack for cube maps and volumes, or an atlas
// packed from many small frames. Each non-null entry owns one reference, and the current buffer
// holds its own. Code that swaps records in the array must therefore call SelectFrame afterwards,
// or the current buffer stays on the old record. The sequence table and the duration only serve to
// turn a time into a frame index.
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLMultiImage, "MirelGL::MGLMultiImage", MirelGL::MGLSmartImage)

namespace MirelGL {

namespace {

bool IsSideBySide(const MGLImageBuffer* p) {
    return (p->format & formatFlagSideBySide) != 0;
}

bool IsEmpty(const MGLImageBuffer* p) {
    return p == nullptr || p->width <= 0 || p->height <= 0;
}

}  // namespace

// Shares the pixels of the source instead of copying them. A frame is shared as the same record
// when neither a rectangle nor a side has to be cut out of it, and as a new view otherwise. Null
// frames, and views that could not be made, are added as null, so that frame indices match those
// of the source.
MGLMultiImage::MGLMultiImage(MGLMultiImage& source, const MGLRect* pRect, int32_t iSide) {
    m_arraySequence = source.m_arraySequence;
    m_nDuration = source.m_nDuration;
    for (MGLImageBuffer* pFrame : source.m_arrayFrame) {
        MGLImageBuffer* pNew = nullptr;
        if (pFrame != nullptr) {
            if (pRect != nullptr || (iSide != -1 && IsSideBySide(pFrame))) {
                pNew = mglCreateImageBufferView(pFrame, pRect, iSide);
            } else {
                mglAddRefImageBuffer(pFrame);
                pNew = pFrame;
            }
        }
        m_arrayFrame.Add(pNew);
    }
    // Frame 0 is selected first as a fallback: if the side view of the second call cannot be made,
    // SelectFrame returns early and leaves this selection in place.
    SelectFrame(0, 0);
    SelectFrame(source.m_iSelectedFrame, iSide);
}

MGLMultiImage::~MGLMultiImage() {
    for (MGLImageBuffer* pFrame : m_arrayFrame) {
        if (pFrame != nullptr) {
            // Has to come before the release, which may free the record.
            mglDropImageBufferInterfacesOnRelease(pFrame, this);
            mglReleaseImageBuffer(pFrame);
        }
    }
    m_arrayFrame.FreeStorage();
    m_arraySequence.FreeStorage();
}

uint32_t MGLMultiImage::GetFrameCount() {
    return m_arrayFrame.GetLength();
}

uint32_t MGLMultiImage::GetSequenceLength() {
    return m_arraySequence.GetLength();
}

uint32_t MGLMultiImage::GetSequenceTable(int32_t* pTable, uint32_t nCount) {
    const uint32_t n = std::min(nCount, m_arraySequence.GetLength());
    if (pTable != nullptr && n != 0) {
        std::memcpy(pTable, m_arraySequence.GetData(), n * sizeof(int32_t));
    }
    // Without a table nothing was copied, so the answer is 0 even when a sequence exists;
    // GetSequenceLength gives the size to allocate.
    return pTable != nullptr ? n : 0;
}

uint64_t MGLMultiImage::GetTotalTime() {
    return m_nDuration;
}

void MGLMultiImage::SetSequenceTable(const int32_t* pTable, uint32_t nCount) {
    m_arraySequence.SetCount(0);
    if (pTable == nullptr || nCount == 0) {
        return;
    }
    m_arraySequence.SetCount(nCount);
    // The length shows whether the array really grew; without this check a failed allocation would
    // let the copy run past the storage.
    if (m_arraySequence.GetLength() == nCount) {
        std::memcpy(m_arraySequence.GetData(), pTable, nCount * sizeof(int32_t));
    }
}

void MGLMultiImage::SetAnimationDuration(int32_t nMilliSec) {
    // The detour through int64_t extends the sign, so -1 becomes the largest 64-bit value, a
    // duration that practically never ends.
    m_nDuration = static_cast<uint64_t>(int64_t{nMilliSec});
}

// Divides the duration evenly among the sequence entries, or among the frames when there is no
// sequence. With 4 entries and 1000 ms, time 600 gives 2400 / 1000 = 2, so entry 2 names the
// frame. A duration of 0 gives frame 0 without looking at the sequence.
int32_t MGLMultiImage::FrameFromMilliSec(uint64_t t) {
    const uint64_t d = m_nDuration;
    if (d == 0) {
        return 0;
    }
    if (t >= d) {
        // Times past the end stay on the last entry instead of starting over. Keeping t below d
        // also keeps the index below the length, since length * t / d can then not reach length.
        t = d - 1;
    }
    // The products are taken in 128 bits, so that long durations do not wrap.
    const uint32_t nLength = m_arraySequence.GetLength();
    if (nLength != 0) {
        const auto i = static_cast<uint32_t>((static_cast<unsigned __int128>(nLength) * t) / d);
        return m_arraySequence[i];
    }
    return static_cast<int32_t>((static_cast<unsigned __int128>(m_arrayFrame.GetLength()) * t) / d);
}

// A negative index or a null entry is not an error: the image is left without a current buffer,
// the index is recorded and the result is 0. Only a side view that cannot be made gives 1, and
// then the former selection stays untouched.
int MGLMultiImage::SelectFrame(int32_t iFrame, int32_t iSide) {
    MGLImageBuffer* pFrame =
        iFrame >= 0 ? m_arrayFrame.GetAt(static_cast<uint32_t>(iFrame)) : nullptr;
    MGLImageBuffer* pCurrent = nullptr;
    if (pFrame != nullptr) {
        // Side 0 of a side-by-side frame selects the whole record, with both halves; other sides
        // get a view.
        if (IsSideBySide(pFrame) && iSide != 0) {
            pCurrent = mglCreateImageBufferView(pFrame, nullptr, iSide);
            if (pCurrent == nullptr) {
                return 1;
            }
        } else {
            mglAddRefImageBuffer(pFrame);
            pCurrent = pFrame;
        }
    }
    // The reference taken above is handed over here, which is why this method does not release
    // pCurrent.
    ReplaceBuffer(pCurrent, true);
    m_iSelectedFrame = iFrame;
    m_iSelectedSide = iSide;
    return 0;
}

int32_t MGLMultiImage::GetSelectedFrame(int32_t* piSide) {
    if (piSide != nullptr) {
        *piSide = m_iSelectedSide;
    }
    return m_iSelectedFrame;
}

int MGLMultiImage::ReadFrameBuffer(const MGLImageBufferInfo* pInfo, void* pPixels, int32_t iFrame,
                                   int32_t iSide) {
    MGLImageBuffer* pFrame =
        iFrame >= 0 ? m_arrayFrame.GetAt(static_cast<uint32_t>(iFrame)) : nullptr;
    if (pFrame == nullptr || pInfo == nullptr || pPixels == nullptr) {
        return 1;
    }
    MGLImageBuffer dst;
    mglInitEmptyImageBuffer(&dst);
    mglInitImageBufferFromInfo(&dst, pInfo);
    dst.pImage = static_cast<uint8_t*>(pPixels);
    MGLImageBuffer* pSource = pFrame;
    // Unlike SelectFrame, this takes a view for side 0 too.
    if (IsSideBySide(pFrame)) {
        pSource = mglCreateImageBufferView(pFrame, nullptr, iSide);
        if (pSource == nullptr) {
            return 1;
        }
    }
    // The plain copy is tried first, and the conversion runs only when the copy reports that it
    // could not do the job.
    int nResult = mglCopyImageBuffer(&dst, pSource, 0, 0, nullptr);
    if (nResult != 0) {
        nResult = mglConvertImageBuffer(&dst, pSource, 0, 0, nullptr);
    }
    // Only the temporary view is released; the frame itself belongs to the array.
    if (pSource != pFrame) {
        mglReleaseImageBuffer(pSource);
    }
    return nResult;
}

// A negative frame gives a new multi-frame image over all frames, with the timing. Any other index
// gives a single image over a view of that frame, which takes over the view's reference.
MGLImageObject* MGLMultiImage::NewReference(const MGLRect* pRect, int32_t iFrame, int32_t iSide) {
    if (iFrame < 0) {
        return new MGLMultiImage(*this, pRect, iSide);
    }
    MGLImageBuffer* pFrame = m_arrayFrame.GetAt(static_cast<uint32_t>(iFrame));
    if (pFrame == nullptr) {
        return nullptr;
    }
    MGLImageBuffer* pView = mglCreateImageBufferView(pFrame, pRect, iSide);
    if (pView == nullptr) {
        return nullptr;
    }
    auto* pImage = new MGLSmartImage(pView);
    if (pImage == nullptr) {
        mglReleaseImageBuffer(pView);
    }
    return pImage;
}

// Leaves the current buffer alone. It has its own reference and outlives the frames until the
// caller replaces it.
void MGLMultiImage::ReleaseFrames() {
    for (MGLImageBuffer* pFrame : m_arrayFrame) {
        if (pFrame != nullptr) {
            mglReleaseImageBuffer(pFrame);
        }
    }
    m_arrayFrame.SetCount(0);
}

// The selected frame and side keep their values, so a caller that builds new frames has to select
// one itself, as CreateBuffer does.
void MGLMultiImage::ReleaseBuffer() {
    ReplaceBuffer(nullptr, false);
    ReleaseFrames();
    m_arraySequence.SetCount(0);
    m_nDuration = 0;
}

// Makes one buffer that holds all layers below each other and turns the frames into views of it.
// Six layers of 64 x 32 give a root of 64 x 192, with layer 2 starting at row 64. With bCopyOld
// the pixels of the former frames are copied into their layers. The sequence, the duration and the
// selection are left to the caller.
int MGLMultiImage::BuildStackedRoot(const MGLImageBufferInfo& layer, uint64_t nFlags,
                                    uint32_t nLayers, bool bCube, bool bCopyOld) {
    // Height x layers in 64 bits, under the side limit of a record.
    const int64_t nHeight = int64_t{std::max(layer.height, 1)} * nLayers;
    if (nLayers == 0 || layer.width < 0 || layer.height < 0 || nHeight > MGL_IMAGE_MAX_SIDE) {
        return 1;
    }
    MGLImageBufferInfo info = layer;
    info.height = static_cast<int32_t>(nHeight);
    MGLImageBuffer* pStack = mglCreateImageBuffer(&info, static_cast<int32_t>(nFlags));
    if (pStack == nullptr) {
        return 1;
    }
    // The layer layout is stored on the root, whichever record the creation returned.
    MGLImageBuffer* pRoot = mglImageBufferRoot(pStack);
    pRoot->nLayerCount = static_cast<int32_t>(nLayers);
    pRoot->nLayerWidth = layer.width;
    pRoot->nLayerHeight = layer.height;
    const uint32_t nOld = m_arrayFrame.GetLength();
    if (nOld < nLayers) {
        // The array only grows here; frames beyond nLayers are left alone. The loop releases any
        // non-null pointer it finds in a slot, so the added slots have to read as null.
        m_arrayFrame.SetCount(nLayers);
    }
    const int32_t h = std::max(layer.height, 1);
    for (uint32_t i = 0; i < nLayers; ++i) {
        const MGLRect rect{0, static_cast<int32_t>(i) * h, layer.width, layer.height};
        MGLImageBuffer* pView = mglCreateImageBufferView(pStack, &rect, 0);
        if (pView == nullptr) {
            // The former frame, if there is one, stays in its slot when its layer view cannot be
            // made.
            continue;
        }
        // The views of the first six layers carry their face number in the flag bits. A cube may
        // have more layers than faces, and those get no number.
        if (bCube && i <= 5) {
            pView->nFlags = (pView->nFlags & ~uint64_t{imageFlagCubeFaceMask}) |
                            (uint64_t{i} << imageFlagCubeFaceShift);
        }
        MGLImageBuffer* pOld = m_arrayFrame[i];
        // The copy has to come before the release below, which may free the old pixels.
        if (pOld != nullptr && bCopyOld && pOld->pImage != nullptr && pView->pImage != nullptr) {
            mglCopyImageBuffer(pView, pOld, 0, 0, nullptr);
        }
        if (pOld != nullptr) {
            mglReleaseImageBuffer(pOld);
        }
        m_arrayFrame[i] = pView;
    }
    // Drops the reference from the creation; from here on the stack lives through the views in the
    // array.
    mglReleaseImageBuffer(pStack);
    return 0;
}

int MGLMultiImage::CreateBuffer(const MGLImageBufferInfo* pInfo, uint32_t nBufferFlags,
                                uint32_t nFrames, uint64_t nDuration) {
    // The old content goes first, even when the description turns out to be null, so a failed call
    // leaves an empty image and not the former one.
    ReleaseBuffer();
    if (pInfo == nullptr) {
        return 1;
    }
    uint64_t nFlags = 0;
    if (nBufferFlags & (bufferForTexture | bufferForRenderTarget)) {
        // Both choices ask for four bytes per pixel. Render targets and textures of free size get
        // packed rows (0x4), other textures power-of-two sizes (0x2).
        nFlags |= (nBufferFlags & (bufferNonPowerOf2 | bufferForRenderTarget)) ? 0x5 : 0x3;
    }
    if (nBufferFlags & bufferOnDeviceOnly) {
        nFlags |= 0x38;
    }
    if (nBufferFlags & bufferNoReadable) {
        nFlags |= imageFlagNoReadable;
    }
    if (nBufferFlags & bufferNoWritable) {
        nFlags |= imageFlagNoWritable;
    }
    int nResult = 0;
    // The cube is tested first and wins when both bits are set. It gets at least six layers, so
    // asking for 1 frame makes 6. A volume of 0 frames succeeds and leaves the image without
    // frames.
    if (nBufferFlags & bufferCubeMap) {
        nResult = BuildStackedRoot(*pInfo, nFlags | imageFlagCubeFace,
                                   std::max<uint32_t>(nFrames, 6), true, false);
    } else if (nBufferFlags & bufferVolume) {
        nResult = nFrames != 0
                      ? BuildStackedRoot(*pInfo, nFlags | imageFlagVolume, nFrames, false, false)
                      : 0;
    } else {
        for (uint32_t i = 0; i < nFrames; ++i) {
            MGLImageBuffer* pFrame = mglCreateImageBuffer(pInfo, static_cast<int32_t>(nFlags));
            if (pFrame == nullptr) {
                nResult = 1;
                break;
            }
            m_arrayFrame.Add(pFrame);
        }
    }
    if (nResult != 0) {
        // All or nothing: frames made before the failure are given back as well.
        ReleaseFrames();
        return 1;
    }
    m_nDuration = nDuration;
    SelectFrame(0, 0);
    return 0;
}

int MGLMultiImage::NormalizeToTexture(uint32_t nBufferFlags) {
    const uint64_t a =
        mglBufferFlagsToImageFlags(nBufferFlags) | ((nBufferFlags & bufferNonPowerOf2) ? 0x5 : 0x3);
    bool bCube = false, bVolume = false;
    for (MGLImageBuffer* pFrame : m_arrayFrame) {
        if (pFrame == nullptr) {
            continue;
        }
        // Frames that are views are not reshaped one by one, only looked at for their cube and
        // volume flags. The reshaping works in place, so the current buffer needs no new selection
        // for it.
        if (pFrame->pParent == nullptr) {
            mglNormalizeImageBuffer(pFrame, a);
        }
        bCube = bCube || (pFrame->nFlags & imageFlagCubeFace);
        bVolume = bVolume || (pFrame->nFlags & imageFlagVolume);
    }
    MGLImageBuffer* pCurrent = m_pBuffer;
    const bool bCubeAsked = (nBufferFlags & bufferCubeMap) != 0;
    const bool bMakeCube = bCubeAsked && !bCube && pCurrent != nullptr;
    // A cube that still has to be made takes precedence over a volume. An image that is already of
    // the wanted kind is not built again.
    const bool bMakeVolume = !(bCubeAsked && !bCube) && (nBufferFlags & bufferVolume) && !bVolume &&
                             pCurrent != nullptr && m_arrayFrame.GetLength() != 0;
    bool bBuilt = false;
    if (bMakeCube || bMakeVolume) {
        MGLImageBufferInfo info;
        mglCopyImageBufferInfo(&info, pCurrent);
        info.reserved = 0;
        // A cube made from fewer than six frames is filled up to six layers; the added ones have
        // no old frame to copy from.
        const uint32_t nLayers =
            bMakeCube ? std::max<uint32_t>(m_arrayFrame.GetLength(), 6) : m_arrayFrame.GetLength();
        const uint64_t nFlags = pCurrent->pImage == nullptr ? a | 0x38 : a;
        // The layers keep the current buffer's pitches.
        bBuilt = BuildStackedRoot(info, nFlags, nLayers, bMakeCube, true) == 0;
    }
    if (bCubeAsked || bBuilt) {
        // After a rebuild the current buffer still holds a record that has left the array, so the
        // frame is selected again. A cube request also resets the side to 0 when nothing was
        // built.
        SelectFrame(m_iSelectedFrame, 0);
    }
    return 0;
}

int MGLMultiImage::NormalizeToMipmapTexture(uint32_t nBufferFlags) {
    // The same size choice as in NormalizeToTexture with 0x100 added, which normalisation sets on
    // the record and on its root.
    const uint64_t a = mglBufferFlagsToImageFlags(nBufferFlags) |
                       ((nBufferFlags & bufferNonPowerOf2) ? 0x105 : 0x103);
    for (MGLImageBuffer* pFrame : m_arrayFrame) {
        if (pFrame != nullptr && pFrame->pParent == nullptr) {
            mglNormalizeImageBuffer(pFrame, a);
            mglRequestImageMipmap(pFrame);
        }
    }
    return 0;
}

// Here views are reshaped too, each becoming a view of a new root, and the flags of the caller
// play no part.
int MGLMultiImage::NormalizeToRenderTarget(uint32_t) {
    for (MGLImageBuffer* pFrame : m_arrayFrame) {
        if (pFrame != nullptr) {
            mglNormalizeImageBuffer(pFrame, 0x3);
        }
    }
    return 0;
}

int MGLMultiImage::DenormalizeForTexture(uint32_t nBufferFlags) {
    // The mask limits which flags a caller can take back; a request with none of these bits
    // changes nothing.
    const uint64_t b = mglBufferFlagsToImageFlags(nBufferFlags) & 0x18F00;
    if (b == 0) {
        return 0;
    }
    for (MGLImageBuffer* pFrame : m_arrayFrame) {
        if (pFrame == nullptr || !(pFrame->nFlags & b)) {
            continue;
        }
        MGLImageBuffer* pRoot = mglImageBufferRoot(pFrame);
        // Normalisation marks both the record and its root, so both are cleared. For a frame that
        // is its own root the second round finds the bits already gone. Other frames on that root
        // are still found by their own flags.
        for (MGLImageBuffer* p : {pFrame, pRoot}) {
            p->nFlags &= ~b;
            mglRemoveAllImageBufferInterfaces(p);
        }
    }
    return 0;
}

namespace {

// Where a frame goes in an atlas. The position is that of the frame's own first pixel, with the
// border lying outside the rectangle.
struct Placement {
    int32_t x, y, width, height;
    uint32_t iFrame;
};

// Fills the one-pixel border around a frame placed in an atlas from the
// frame's edge pixels.
void ReplicateBorder(MGLImageBuffer* pAtlas, const Placement& p) {
    // Pixels of fewer than 8 bits share their bytes (and are not converted
    // into an atlas): a byte per pixel would run past the row.
    if (pAtlas->depth < 8 || pAtlas->pitchPixel <= 0 ||
        int64_t{pAtlas->pitchPixel} * pAtlas->width > std::abs(int64_t{pAtlas->pitchLine})) {
        return;
    }
    const int64_t nPixel = pAtlas->pitchPixel;
    // Offsets are taken in 64 bits and signed, so that a negative line pitch works as well.
    auto at = [&](int64_t x, int64_t y) {
        return pAtlas->pImage + y * pAtlas->pitchLine + x * nPixel;
    };
    auto inside = [&](int64_t x, int64_t y) {
        return x >= 0 && y >= 0 && x < pAtlas->width && y < pAtlas->height;
    };
    auto put = [&](int64_t x, int64_t y, int64_t sx, int64_t sy) {
        // Border pixels that would fall outside the atlas are dropped here, so the loops below
        // need no bounds of their own.
        if (inside(x, y) && inside(sx, sy)) {
            std::memmove(at(x, y), at(sx, sy), static_cast<size_t>(nPixel));
        }
    };
    // The bounds are inclusive: a frame at x = 1 with width 4 has left 1 and right 4, and its
    // border columns are 0 and 5.
    const int64_t left = p.x, top = p.y, right = int64_t{p.x} + p.width - 1,
                  bottom = int64_t{p.y} + p.height - 1;
    for (int64_t x = left; x <= right; ++x) {
        put(x, top - 1, x, top);
        put(x, bottom + 1, x, bottom);
    }
    for (int64_t y = top; y <= bottom; ++y) {
        put(left - 1, y, left, y);
        put(right + 1, y, right, y);
    }
    // The two loops leave out the four corners, which take the nearest corner pixel of the frame.
    put(left - 1, top - 1, left, top);
    put(right + 1, top - 1, right, top);
    put(left - 1, bottom + 1, left, bottom);
    put(right + 1, bottom + 1, right, bottom);
}

}  // namespace

// Places the frames in rows from left to right, starts a new row when one is full and a new atlas
// when the rows reach H. Frames too large to share an atlas are converted alone. Frame 0 must
// exist and have a size, which NormalizeFormat checks, since it supplies the default format, the
// flags and the size estimate.
void MGLMultiImage::PackAtlases(uint32_t nFormat, uint32_t nDepth, uint32_t nMaxWidth,
                                uint32_t nMaxHeight) {
    MGLImageBuffer* pFirst = m_arrayFrame[0];
    if (nFormat == 0) {
        nFormat = pFirst->format;
    }
    if (nDepth == 0) {
        nDepth = pFirst->depth;
    }
    const int32_t nFirstFlags = static_cast<int32_t>(pFirst->nFlags);
    uint32_t W = nMaxWidth, H = nMaxHeight;
    if (W == 0 && H == 0) {
        // The estimate treats all frames as being as large as the first. Ten frames of 30 x 30
        // count as 32 x 32 each: the square root of 10240 is about 101, its logarithm 6.66 plus
        // 0.3 rounds to 7, and 128 / 32 gives 4 per row in 3 rows. So 128 and 96 go into the
        // power-of-two rounding.
        const uint64_t w = static_cast<uint64_t>(pFirst->width) + 2;
        const uint64_t h = static_cast<uint64_t>(pFirst->height) + 2;
        const uint64_t n = m_arrayFrame.GetLength();
        const int64_t G = std::llround(std::log2(std::sqrt(double(w * h * n))) + 0.3);
        uint64_t k = G >= 0 && G < 63 ? (uint64_t{1} << G) / w : 0;
        k = std::max<uint64_t>(k, 1);
        const uint64_t nRows = (n + k - 1) / k;
        // The cap is the largest power of two in 32 bits, so neither the cast nor the rounding can
        // overflow.
        W = mglNextPowerOf2(static_cast<uint32_t>(std::min<uint64_t>(w * k, 0x80000000u)));
        H = mglNextPowerOf2(static_cast<uint32_t>(std::min<uint64_t>(nRows * h, 0x80000000u)));
    }
    // Limits beyond the side limit of a record would make atlases that cannot
    // be created.
    W = std::min<uint32_t>(W, MGL_IMAGE_MAX_SIDE);
    H = std::min<uint32_t>(H, MGL_IMAGE_MAX_SIDE);
    std::vector<Placement> placed;
    int64_t x = 0, rowTop = 0, rowHeight = 0, widest = 0;
    // A frame that is not packed is converted on its own.
    auto convertAlone = [&](uint32_t i) {
        MGLImageBuffer* pFrame = m_arrayFrame[i];
        MGLImageBuffer* pNew = mglNormalizeImageBufferFormat(pFrame, nFormat, nDepth, 0, 0, 0);
        // A null result or the same record means there is nothing to swap, and the entry keeps its
        // reference.
        if (pNew != nullptr && pNew != pFrame) {
            mglReleaseImageBuffer(pFrame);
            m_arrayFrame[i] = pNew;
        }
    };
    // Turns the frames collected in placed into one atlas, swaps them for views of it and resets
    // the row state for the next atlas. With nothing collected it returns at once.
    auto flush = [&]() {
        if (placed.empty()) {
            return;
        }
        // x stands on the last column of the latest frame, so one is added for the index and its
        // border: a frame 30 wide leaves x at 31 and needs 32 columns. Earlier rows were measured
        // when they ended.
        widest = std::max(widest, x + 1);
        const int64_t nLowest = rowTop + rowHeight;
        MGLImageBuffer* pAtlas = nullptr;
        // An atlas past the side limit is not made: its frames stay apart.
        if (widest <= MGL_IMAGE_MAX_SIDE && nLowest <= MGL_IMAGE_MAX_SIDE) {
            MGLImageBufferInfo info;
            mglInitImageBufferInfo(&info);
            info.format = nFormat;
            info.depth = nDepth;
            info.width = static_cast<int32_t>(mglNextPowerOf2(static_cast<uint32_t>(widest)));
            info.height = static_cast<int32_t>(mglNextPowerOf2(static_cast<uint32_t>(nLowest)));
            pAtlas = mglCreateImageBuffer(&info, nFirstFlags);
        }
        if (pAtlas != nullptr) {
            for (const Placement& p : placed) {
                MGLImageBuffer* pFrame = m_arrayFrame[p.iFrame];
                // Atlases or frames without pixel memory are only laid out; there is nothing to
                // convert.
                if (pAtlas->pImage != nullptr && pFrame->pImage != nullptr) {
                    mglConvertImageBuffer(pAtlas, pFrame, p.x, p.y, nullptr);
                    if (!(pFrame->format & formatFlagAlpha)) {
                        ReplicateBorder(pAtlas, p);
                    }
                }
            }
            for (const Placement& p : placed) {
                const MGLRect rect{p.x, p.y, p.width, p.height};
                MGLImageBuffer* pView = mglCreateImageBufferView(pAtlas, &rect, -1);
                // The old frame is released only once its view exists; otherwise the slot keeps
                // the unpacked frame.
                if (pView != nullptr) {
                    mglReleaseImageBuffer(m_arrayFrame[p.iFrame]);
                    m_arrayFrame[p.iFrame] = pView;
                }
            }
            mglReleaseImageBuffer(pAtlas);
        } else {
            for (const Placement& p : placed) {
                convertAlone(p.iFrame);
            }
        }
        placed.clear();
        x = rowTop = rowHeight = widest = 0;
    };
    for (uint32_t i = 0; i < m_arrayFrame.GetLength(); ++i) {
        MGLImageBuffer* pFrame = m_arrayFrame[i];
        if (pFrame == nullptr) {
            continue;
        }
        const auto w = static_cast<uint32_t>(std::max(pFrame->width, 0));
        const auto h = static_cast<uint32_t>(std::max(pFrame->height, 0));
        // Frames within 8 pixels of the limit are not packed. With W at 256 a frame 248 wide goes
        // alone, while one of 247 takes 249 columns with its border.
        if (w >= W - 8 || h >= H - 8) {
            convertAlone(i);
            continue;
        }
        // The frame needs its width and a border column on each side. With W at 128 and frames 30
        // wide, x runs 0, 31, 62, 93; at 124 the sum is 156 and a new row begins.
        if (x + 2 + w > W) {
            widest = std::max(widest, x + 1);
            rowTop += rowHeight;
            rowHeight = 0;
            x = 0;
        }
        if (rowTop + 2 + h > H) {
            // The flush sets x and rowTop back to 0, so the placement below must be computed after
            // it and lands in the first row of the next atlas.
            flush();
        }
        placed.push_back(Placement{static_cast<int32_t>(x + 1), static_cast<int32_t>(rowTop + 1),
                                   static_cast<int32_t>(w), static_cast<int32_t>(h), i});
        // Advances by one border column only: neighbours in a row share the column between them.
        x += w + 1;
        // A row is as tall as its tallest frame and the two border rows.
        rowHeight = std::max<int64_t>(rowHeight, int64_t{h} + 2);
    }
    // The last atlas is still open when the loop ends.
    flush();
}

int MGLMultiImage::NormalizeFormat(uint32_t nFormat, uint32_t nDepth, uint32_t nOptions,
                                   uint32_t nMaxWidth, uint32_t nMaxHeight) {
    MGLImageBuffer* pFirst = m_arrayFrame.GetAt(0);
    // Without a usable first frame there is nothing to derive an atlas from, so the frames are
    // converted one by one even when an atlas was asked for.
    if (!(nOptions & normalizeAtlas) || IsEmpty(pFirst)) {
        for (uint32_t i = 0; i < m_arrayFrame.GetLength(); ++i) {
            MGLImageBuffer* pFrame = m_arrayFrame[i];
            MGLImageBuffer* pNew = mglNormalizeImageBufferFormat(pFrame, nFormat, nDepth, nOptions,
                                                                 nMaxWidth, nMaxHeight);
            if (pNew != nullptr && pNew != pFrame) {
                mglReleaseImageBuffer(pFrame);
                m_arrayFrame[i] = pNew;
            }
        }
    } else {
        PackAtlases(nFormat, nDepth, nMaxWidth, nMaxHeight);
    }
    // Replaced frames leave the current buffer on an old record, which its own reference has kept
    // alive until now.
    SelectFrame(m_iSelectedFrame, m_iSelectedSide);
    return 0;
}

MGLImageObject* MGLMultiImage::NewAnimationReference(MGLRect* pRects, uint32_t nCount) {
    if (nCount > m_arrayFrame.GetLength()) {
        return nullptr;
    }
    if (nCount == 0) {
        return new MGLSmartImage;
    }
    MGLImageBuffer* pRoot = nullptr;
    // All frames are checked before any rectangle is written, so a null result leaves pRects
    // untouched. Frames that PackAtlases spread over two atlases have different roots and fail
    // here.
    for (uint32_t i = 0; i < nCount; ++i) {
        MGLImageBuffer* pFrame = m_arrayFrame[i];
        if (IsEmpty(pFrame)) {
            return nullptr;
        }
        MGLImageBuffer* pFrameRoot = mglImageBufferRoot(pFrame);
        if (pRoot != nullptr && pFrameRoot != pRoot) {
            return nullptr;
        }
        pRoot = pFrameRoot;
    }
    if (pRects != nullptr) {
        for (uint32_t i = 0; i < nCount; ++i) {
            pRects[i] = mglImageBufferPosition(m_arrayFrame[i]);
        }
    }
    // The root pointer comes without a reference of its own, so one is added for the new image to
    // take over.
    mglAddRefImageBuffer(pRoot);
    auto* pImage = new MGLSmartImage(pRoot);
    if (pImage == nullptr) {
        mglReleaseImageBuffer(pRoot);
    }
    return pImage;
}

int MGLMultiImage::GetBufferPosition(MGLRect* pRect, int32_t iFrame) {
    MGLImageBuffer* pBuffer =
        iFrame < 0 ? m_pBuffer : m_arrayFrame.GetAt(static_cast<uint32_t>(iFrame));
    if (pBuffer == nullptr) {
        if (pRect != nullptr) {
            *pRect = MGLRect{0, 0, 0, 0};
        }
        return 1;
    }
    if (pRect != nullptr) {
        *pRect = mglImageBufferPosition(pBuffer);
    }
    return 0;
}

MGLImageObject* MGLMultiImage::GetBufferSourceImage(MGLRect* pRect, int32_t iFrame) {
    MGLImageBuffer* pBuffer =
        iFrame < 0 ? m_pBuffer : m_arrayFrame.GetAt(static_cast<uint32_t>(iFrame));
    if (pBuffer == nullptr) {
        if (pRect != nullptr) {
            // Only the size is cleared here, while GetBufferPosition resets all four fields.
            pRect->width = 0;
            pRect->height = 0;
        }
        return nullptr;
    }
    if (pRect != nullptr) {
        *pRect = mglImageBufferPosition(pBuffer);
    }
    MGLImageBuffer* pRoot = mglImageBufferRoot(pBuffer);
    // The root is compared with the current buffer, not with the frame asked for: this image is
    // the answer only while it has the root itself selected.
    if (pRoot == m_pBuffer) {
        return this;
    }
    return SourceImageOfRoot(pRoot);
}

}  // namespace MirelGL
