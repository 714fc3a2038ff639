// System memory, image-object and DIB-section buffer interfaces.
#include "common/image/mgl_image_interfaces.h"

#include <algorithm>

#include "common/image/mgl_image_convert.h"
#include "common/image/mgl_pixel_functions.h"
#include "common/system/s_synchronism.h"

// Gives a buffer record a second home for its pixels: packed system memory, an image object
// standing for it, or a bitmap section in a memory surface. The section follows its record through
// dirty marks: NotifyModified widens them, CommitBuffer copies the marked area from the record
// into the section, and ReadBackBuffer copies it the other way; both then clear the marks. The
// helpers at the end look an interface up by kind, attach a new one where asked, and hand out its
// memory or the interface itself. Pixels from system memory are valid only after a commit, which
// the helpers do themselves.
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLImageSystemMemory, "MirelGL::MGLImageSystemMemory",
                      MirelGL::MGLImageBufferInterface)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLImageObjectBufferInterface,
                      "MirelGL::MGLImageObjectBufferInterface", MirelGL::MGLImageBufferInterface)
VSL_IMPLEMENT_DYNAMIC(MirelGL::MGLImageWin32DIBitmap, "MirelGL::MGLImageWin32DIBitmap",
                      MirelGL::MGLImageBufferInterface)

namespace MirelGL {

// MGLImageSystemMemory

MGLImageSystemMemory::MGLImageSystemMemory()
    : MGLImageBufferInterface(bufferInterfaceSystemMemory) {
    mglInitEmptyImageBuffer(&m_buffer);
}

int MGLImageSystemMemory::NotifyParameter(MGLImageBuffer*, uint32_t) {
    return 0;
}

// The rows are packed whatever the record's own pitch: 100 by 50 pixels of 4 bytes give a
// pitchLine of 400 and 20000 bytes. Negative sides count as zero.
int MGLImageSystemMemory::CommitBuffer(MGLImageBuffer* pBuffer) {
    MGLImageBufferInfo info;
    mglCopyImageBufferInfo(&info, pBuffer);
    const int64_t nPitchLine = int64_t{info.pitchPixel} * std::max(info.width, 0);
    const int64_t nBytes = nPitchLine * std::max(info.height, 0);
    // Refused before m_buffer is touched, so the previous description stays as it was.
    if (nPitchLine > INT32_MAX || nBytes > MGL_IMAGE_MAX_BLOCK_BYTES) {
        return 1;
    }
    info.pitchLine = static_cast<int32_t>(nPitchLine);
    // Setting the record up from the info would lose the flags of the memory's own description, so
    // they are carried across.
    const uint64_t nFlags = m_buffer.nFlags;
    mglInitImageBufferFromInfo(&m_buffer, &info);
    m_buffer.nFlags = nFlags;
    // The block grows but does not shrink, so a commit at the same or a smaller size keeps the
    // bytes already there.
    if (m_bytes.GetLength() < nBytes) {
        m_bytes.SetCount(static_cast<uint32_t>(nBytes));
        // Success is judged by the length reached. On failure the pixel pointer is cleared, so the
        // new description cannot be used with a block too small for it.
        if (m_bytes.GetLength() < nBytes) {
            m_buffer.pImage = nullptr;
            return 1;
        }
    }
    // Read again on each commit because growing may move the block; pointers taken before an
    // enlarging commit must not be kept.
    m_buffer.pImage = m_bytes.GetData();
    return 0;
}

bool MGLImageSystemMemory::ReleaseOnReformat(MGLImageBuffer*) {
    return true;
}

bool MGLImageSystemMemory::ReleaseOnImageRelease(MGLImageObject*) {
    return false;
}

// MGLImageObjectBufferInterface

MGLImageObjectBufferInterface::MGLImageObjectBufferInterface(MGLImageObject* pImage, bool bOwned)
    : MGLImageBufferInterface(bufferInterfaceImageObject) {
    // m_pOwned already holds null from its initialiser, so SetImage finds nothing old to delete.
    SetImage(pImage, bOwned);
}

MGLImageObjectBufferInterface::~MGLImageObjectBufferInterface() {
    // Both members let go of the image before it is deleted, so nothing reached from its
    // destructor finds it through this interface.
    MGLImageObject* pOwned = m_pOwned;
    m_pOwned = nullptr;
    m_refImage.SetObject(nullptr);
    delete pOwned;
}

void MGLImageObjectBufferInterface::SetImage(MGLImageObject* pImage, bool bOwned) {
    // Setting the same image again must not delete it. Passing the owned image with bOwned false
    // therefore gives up ownership without deleting, and the caller has to see to it from then on.
    MGLImageObject* pOld = m_pOwned != pImage ? m_pOwned : nullptr;
    m_pOwned = bOwned ? pImage : nullptr;
    m_refImage.SetObject(pImage);
    delete pOld;
}

int MGLImageObjectBufferInterface::NotifyParameter(MGLImageBuffer* pBuffer, uint32_t) {
    return NotifyModified(pBuffer, nullptr);
}

bool MGLImageObjectBufferInterface::ReleaseOnReformat(MGLImageBuffer*) {
    return false;
}

bool MGLImageObjectBufferInterface::ReleaseOnImageRelease(MGLImageObject*) {
    return false;
}

// MGLImageWin32DIBitmap

MGLImageWin32DIBitmap::MGLImageWin32DIBitmap() : MGLImageBufferInterface(bufferInterfaceDIBitmap) {
    mglInitEmptyImageBuffer(&m_bufDIB);
}

MGLImageWin32DIBitmap::~MGLImageWin32DIBitmap() {
    if (m_hdc != nullptr) {
        // The section must no longer be selected in the surface when it is deleted.
        Platform::SelectSurfaceBitmap(m_hdc, m_hOldBitmap);
    }
    Platform::DeleteSurfaceBitmap(m_hBitmap);
    Platform::DeleteMemorySurface(m_hdc);
}

int MGLImageWin32DIBitmap::NotifyParameter(MGLImageBuffer* pBuffer, uint32_t) {
    // The null rectangle marks everything, since a parameter change names no area.
    return NotifyModified(pBuffer, nullptr);
}

int MGLImageWin32DIBitmap::NotifyModified(MGLImageBuffer*, const MGLRect* pRect) {
    // Once everything is marked, smaller rectangles add nothing; this lasts until a commit or a
    // read-back.
    if (m_fAllDirty || pRect == nullptr) {
        m_fAllDirty = true;
    } else if (m_fRectDirty) {
        // The edges are worked out in 64 bits because x plus width can pass the 32-bit range. The
        // result is one bounding rectangle, gaps included: (10, 10) sized 20 by 20 with (40, 5)
        // sized 10 by 10 gives (10, 5) sized 40 by 25.
        const int64_t left = std::min<int64_t>(m_rectDirty.x, pRect->x);
        const int64_t top = std::min<int64_t>(m_rectDirty.y, pRect->y);
        const int64_t right =
            std::max(int64_t{m_rectDirty.x} + m_rectDirty.width, int64_t{pRect->x} + pRect->width);
        const int64_t bottom = std::max(int64_t{m_rectDirty.y} + m_rectDirty.height,
                                        int64_t{pRect->y} + pRect->height);
        m_rectDirty = MGLRect{static_cast<int32_t>(left), static_cast<int32_t>(top),
                              static_cast<int32_t>(std::min<int64_t>(right - left, INT32_MAX)),
                              static_cast<int32_t>(std::min<int64_t>(bottom - top, INT32_MAX))};
    } else {
        m_rectDirty = *pRect;
        m_fRectDirty = true;
    }
    return 0;
}

namespace {

// Copies when both have the same format and depth, else converts.
int CopyOrConvert(MGLImageBuffer* pDst, const MGLImageBuffer* pSrc, const MGLRect& rect) {
    // The rectangle is the source area and its corner also the destination place, so both records
    // must use the same coordinates.
    if (pDst->format == pSrc->format && pDst->depth == pSrc->depth) {
        return mglCopyImageBuffer(pDst, pSrc, rect.x, rect.y, &rect);
    }
    return mglConvertImageBuffer(pDst, pSrc, rect.x, rect.y, &rect);
}

}  // namespace

int MGLImageWin32DIBitmap::CommitBuffer(MGLImageBuffer* pBuffer) {
    if (m_hdc == nullptr) {
        m_hdc = Platform::CreateMemorySurface();
    }
    // The section is made once and later commits reuse it at that size. As m_fAllDirty starts out
    // true, the first commit marks the whole section for copying.
    if (m_hBitmap == nullptr && m_hdc != nullptr) {
        m_bmi = Platform::SurfaceBitmapHeader{pBuffer->width, pBuffer->height,
                                              static_cast<uint16_t>(pBuffer->depth), 0};
        void* pBits = nullptr;
        // The header holds the depth in 16 bits, and the last-row address below needs at least one
        // row.
        m_hBitmap = pBuffer->depth <= 0xFFFF && pBuffer->height > 0
                        ? Platform::CreateSurfaceBitmap(m_bmi, &pBits)
                        : nullptr;
        if (m_hBitmap != nullptr) {
            m_pBits = pBits;
            m_hOldBitmap = Platform::SelectSurfaceBitmap(m_hdc, m_hBitmap);
            mglInitEmptyImageBuffer(&m_bufDIB);
            uint32_t nFormat = pBuffer->format;
            // The section is described as RGB even for a BGR record. The formats then differ, so
            // CopyOrConvert converts and swaps red and blue.
            if ((nFormat & formatTypeMask) == formatBGR) {
                nFormat = (nFormat & ~uint32_t{formatTypeMask}) | formatRGB;
            }
            // Rows are rounded up to four bytes: 5 pixels of 24 bits are 120 bits, and 151 / 8 / 4
            // * 4 gives 16 bytes for 15 used.
            const int64_t nRow = (int64_t{pBuffer->width} * pBuffer->depth + 31) / 8 / 4 * 4;
            m_bufDIB.format = nFormat;
            m_bufDIB.depth = pBuffer->depth;
            m_bufDIB.width = pBuffer->width;
            m_bufDIB.height = pBuffer->height;
            m_bufDIB.pitchPixel = static_cast<int32_t>(pBuffer->depth / 8);
            m_bufDIB.pitchLine = static_cast<int32_t>(-nRow);
            // Row 0 is the last one in memory and the negative pitch walks back from it. With 10
            // rows of 16 bytes it starts at byte 144, and row 9 at byte 0.
            m_bufDIB.pImage = static_cast<uint8_t*>(pBits) + (pBuffer->height - 1) * nRow;
        }
        // GdiFlush: the section's memory is plain memory, nothing to flush.
    }
    if (m_fAllDirty) {
        m_rectDirty = MGLRect{0, 0, m_bufDIB.width, m_bufDIB.height};
        m_fAllDirty = false;
        m_fRectDirty = true;
    }
    if (m_fRectDirty) {
        if (m_pBits != nullptr && pBuffer->pImage != nullptr) {
            CopyOrConvert(&m_bufDIB, pBuffer, m_rectDirty);
        }
        m_fRectDirty = false;
    }
    return 0;
}

// The marks do not say which side changed. After drawing into the section, mark the area and call
// this before any commit, which would copy the record over the drawing.
int MGLImageWin32DIBitmap::ReadBackBuffer(MGLImageBuffer* pBuffer, uint32_t) {
    if (m_pBits != nullptr && pBuffer->pImage != nullptr) {
        if (m_fAllDirty) {
            CopyOrConvert(pBuffer, &m_bufDIB, MGLRect{0, 0, m_bufDIB.width, m_bufDIB.height});
        } else if (m_fRectDirty) {
            CopyOrConvert(pBuffer, &m_bufDIB, m_rectDirty);
        }
    }
    m_fAllDirty = false;
    m_fRectDirty = false;
    return 0;
}

bool MGLImageWin32DIBitmap::ReleaseOnReformat(MGLImageBuffer*) {
    return true;
}

bool MGLImageWin32DIBitmap::ReleaseOnImageRelease(MGLImageObject*) {
    return false;
}

// Helpers

namespace {

// The early null returns leave *ppBuffer unwritten, so callers must test the result before using
// it.
uint8_t* SystemPixels(MGLImageBuffer* pBuffer, MGLImageBuffer** ppBuffer, bool bMake) {
    if (pBuffer == nullptr) {
        return nullptr;
    }
    if (pBuffer->pImage != nullptr) {
        if (ppBuffer != nullptr) {
            *ppBuffer = pBuffer;
        }
        return pBuffer->pImage;
    }
    auto* pMemory = vslDynamicCast<MGLImageSystemMemory>(
        mglFindImageBufferInterface(pBuffer, bufferInterfaceSystemMemory, nullptr, nullptr, true));
    if (pMemory == nullptr) {
        if (!bMake) {
            return nullptr;
        }
        pMemory = new MGLImageSystemMemory;
        if (pMemory == nullptr) {
            return nullptr;
        }
        // Attached before the commit, so if that fails the interface stays on the record and the
        // next call finds it and tries again.
        mglPushImageBufferInterface(pBuffer, pMemory);
    }
    // Committed on every call, so the memory follows the record's present size.
    if (pMemory->CommitBuffer(pBuffer) != 0) {
        return nullptr;
    }
    if (ppBuffer != nullptr) {
        *ppBuffer = pMemory->GetBuffer();
    }
    return pMemory->GetBuffer()->pImage;
}

}  // namespace

uint8_t* mglGetSystemImagePixels(MGLImageBuffer* pBuffer, MGLImageBuffer** ppBuffer) {
    return SystemPixels(pBuffer, ppBuffer, false);
}

uint8_t* mglMakeSystemImagePixels(MGLImageBuffer* pBuffer, MGLImageBuffer** ppBuffer) {
    return SystemPixels(pBuffer, ppBuffer, true);
}

MGLImageWin32DIBitmap* mglGetImageDIBitmap(MGLImageObject* pImage) {
    if (pImage == nullptr) {
        return nullptr;
    }
    MGLImageBufferInterface* p =
        pImage->GetBufferInterface(bufferInterfaceDIBitmap, nullptr, nullptr, true);
    if (p == nullptr) {
        auto* pDIB = new MGLImageWin32DIBitmap;
        // When attaching fails the new interface still belongs to this function and is deleted
        // here.
        if (pDIB == nullptr || !pImage->AttachBufferInterface(pDIB, false)) {
            delete pDIB;
            return nullptr;
        }
        // Looked up through the image again, so a new interface goes through the same call as one
        // that was already there.
        p = pImage->GetBufferInterface(bufferInterfaceDIBitmap, nullptr, nullptr, true);
    }
    return vslDynamicCast<MGLImageWin32DIBitmap>(p);
}

}  // namespace MirelGL
