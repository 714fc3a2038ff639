// The buffer interfaces of the image library: the system-memory copy of a
// buffer that keeps its pixels only on a device, the image object standing
// for a root record, and the DIB section that the software window presenter
// blits from (a memory surface with one selected bitmap).
#pragma once

#include <cstdint>

#include "common/image/mgl_image_buffer_interface.h"
#include "common/image/mgl_image_object.h"
#include "common/system/s_array.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"
#include "platform/gfx/memory_surface.h"

namespace MirelGL {

// System memory for a record without pixels (kind 16): the record's
// description with packed rows, and the bytes.
class QGX_EXPORT MGLImageSystemMemory : public MGLImageBufferInterface {
    VSL_DECLARE_DYNAMIC(MGLImageSystemMemory)
public:
    MGLImageSystemMemory();
    ~MGLImageSystemMemory() override = default;

    int NotifyParameter(MGLImageBuffer* pBuffer, uint32_t nValue) override;
    // Sizes the memory to the record (it is not cleared); 1 when it cannot
    // be had.
    int CommitBuffer(MGLImageBuffer* pBuffer) override;
    bool ReleaseOnReformat(MGLImageBuffer* pBuffer) override;
    bool ReleaseOnImageRelease(MGLImageObject* pImage) override;

    // The description of the memory (uncounted; pImage is the bytes).
    MGLImageBuffer* GetBuffer() { return &m_buffer; }

    MGLImageBuffer m_buffer;
    SSystem::SArray<uint8_t> m_bytes;
};

// The image object that stands for a root record (kind 4). It owns an image
// it made itself for the root, which then lives as long as the root does.
class QGX_EXPORT MGLImageObjectBufferInterface : public MGLImageBufferInterface {
    VSL_DECLARE_DYNAMIC(MGLImageObjectBufferInterface)
public:
    explicit MGLImageObjectBufferInterface(MGLImageObject* pImage = nullptr, bool bOwned = false);
    ~MGLImageObjectBufferInterface() override;

    int NotifyParameter(MGLImageBuffer* pBuffer, uint32_t nValue) override;
    bool ReleaseOnReformat(MGLImageBuffer* pBuffer) override;
    bool ReleaseOnImageRelease(MGLImageObject* pImage) override;

    MGLImageObject* GetImage() const { return m_refImage.Get(); }
    // Points the reference at an image (owned: deleted with the interface,
    // or when another one replaces it).
    void SetImage(MGLImageObject* pImage, bool bOwned);

    SSystem::SSmartReference<MGLImageObject> m_refImage;
    MGLImageObject* m_pOwned = nullptr;
};

// A DIB section that follows a record (kind 256). The section is a bitmap of
// the record's width and height with bottom-up rows (pitchLine negative) and
// the record's depth, selected into a memory surface.
class QGX_EXPORT MGLImageWin32DIBitmap : public MGLImageBufferInterface {
    VSL_DECLARE_DYNAMIC(MGLImageWin32DIBitmap)
public:
    MGLImageWin32DIBitmap();
    // Selects the previous bitmap back, deletes the section, then the surface.
    ~MGLImageWin32DIBitmap() override;

    int NotifyParameter(MGLImageBuffer* pBuffer, uint32_t nValue) override;
    // Grows the dirty rectangle (null: everything).
    int NotifyModified(MGLImageBuffer* pBuffer, const MGLRect* pRect) override;
    // Makes the section when there is none and copies (or converts) the
    // dirty part of the record into it.
    int CommitBuffer(MGLImageBuffer* pBuffer) override;
    // Copies (or converts) the dirty part of the section back.
    int ReadBackBuffer(MGLImageBuffer* pBuffer, uint32_t nReserved) override;
    bool ReleaseOnReformat(MGLImageBuffer* pBuffer) override;
    bool ReleaseOnImageRelease(MGLImageObject* pImage) override;

    // The memory surface a presenter blits from, and its selected bitmap.
    Platform::MemorySurface* GetMemorySurface() const { return m_hdc; }
    Platform::SurfaceBitmap* GetBitmap() const { return m_hBitmap; }
    void* GetBits() const { return m_pBits; }
    // The record describing the section (uncounted).
    const MGLImageBuffer* GetDIBBuffer() const { return &m_bufDIB; }

    bool m_fAllDirty = true;
    bool m_fRectDirty = false;
    MGLRect m_rectDirty{0, 0, 0, 0};
    Platform::MemorySurface* m_hdc = nullptr;
    Platform::SurfaceBitmap* m_hBitmap = nullptr;
    Platform::SurfaceBitmap* m_hOldBitmap = nullptr;
    Platform::SurfaceBitmapHeader m_bmi{};
    uint32_t m_bmiColors[1] = {0};
    void* m_pBits = nullptr;
    MGLImageBuffer m_bufDIB;
};

// The record's own pixels (*ppBuffer: the record) or, without them, the
// memory of a system-memory interface of the record itself, committed first
// (*ppBuffer: its description); null when neither exists.
QGX_EXPORT uint8_t* mglGetSystemImagePixels(MGLImageBuffer* pBuffer, MGLImageBuffer** ppBuffer);
// The same, attaching a new system-memory interface when there is none.
QGX_EXPORT uint8_t* mglMakeSystemImagePixels(MGLImageBuffer* pBuffer, MGLImageBuffer** ppBuffer);
// The DIB interface of the image's current buffer, brought up to date; a new
// one is attached to the current buffer when there is none.
QGX_EXPORT MGLImageWin32DIBitmap* mglGetImageDIBitmap(MGLImageObject* pImage);

}  // namespace MirelGL
