// The abstract image of the engine. Everything that shows, loads, paints into
// or uploads a picture talks to this interface: frames, an optional sequence
// table and total time for animation, a selected frame and stereo side, and
// behind it an image buffer record that can be locked for direct pixel
// access, normalised for a device and followed by device copies (buffer
// interfaces). The non-virtual helpers (sizes, creation, loading and saving
// through the codec registries, copying and blending) are built on the
// virtual operations.
#pragma once

#include <cstdint>

#include "common/image/mgl_image_buffer.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class MGLImageBufferInterface;
class MGLImageLockGuard;

// Calls UnlockBuffer with the guard's flags when it holds an image, then
// forgets the image.
QGX_EXPORT void mglReleaseImageLock(MGLImageLockGuard* pGuard);

// Lock flags.
enum : uint32_t {
    lockRead = 1,
    lockWrite = 2,
    lockReadWrite = 3,
};

// Options of NormalizeFormat.
enum : uint32_t {
    normalizeAtlas = 0x1,
    normalizeLimitSize = 0x2,
    normalizeKeepBottom = 0x4,
};

// Open modes of the loaders and the saver.
enum : uint32_t {
    imageOpenRead = 18,    // read, shared read
    imageOpenWrite = 133,  // create, write, create missing folders
};

struct MGLSize {
    int32_t width, height;
};

class QGX_EXPORT MGLImageObject : public SSystem::SObject {
    VSL_DECLARE_DYNAMIC(MGLImageObject)
public:
    MGLImageObject() = default;
    ~MGLImageObject() override = default;
    MGLImageObject(const MGLImageObject&) = delete;
    MGLImageObject& operator=(const MGLImageObject&) = delete;

    virtual uint32_t GetFrameCount() = 0;
    virtual uint32_t GetSequenceLength() = 0;
    // Copies up to nCount entries; the number copied.
    virtual uint32_t GetSequenceTable(int32_t* pTable, uint32_t nCount) = 0;
    // Animation duration in milliseconds.
    virtual uint64_t GetTotalTime() = 0;
    // The frame to show at a time.
    virtual int32_t FrameFromMilliSec(uint64_t nMilliSec) = 0;
    // Makes the frame (and stereo side) the current buffer; 0 or 1.
    virtual int SelectFrame(int32_t iFrame, int32_t iSide) = 0;
    // The selected frame; the side into *piSide (may be null).
    virtual int32_t GetSelectedFrame(int32_t* piSide) = 0;
    // The nine description fields of the current buffer; 0, or 1 without one.
    virtual int GetImageInfo(MGLImageBufferInfo* pInfo) = 0;
    // Copies up to min(nCount, 256) palette entries; the number copied.
    virtual uint32_t GetPaletteTable(uint32_t* pEntries, uint32_t nCount) = 0;
    // The first pixel of the locked rectangle (null: all), described in
    // *pInfo; null when nothing can be locked.
    virtual void* LockBuffer(MGLImageBufferInfo* pInfo, uint32_t nLockFlags,
                             const MGLRect* pRect) = 0;
    // Reports the locked rectangle as modified when writing; 0 or 1.
    virtual int FlushBuffer(uint32_t nLockFlags) = 0;
    // Ends one lock; 0 or an interface's error.
    virtual int UnlockBuffer(uint32_t nLockFlags) = 0;
    // Copies a frame into caller memory described by pInfo.
    virtual int ReadFrameBuffer(const MGLImageBufferInfo* pInfo, void* pPixels, int32_t iFrame,
                                int32_t iSide) = 0;
    // A new image sharing pixels with this one, owned by the caller.
    virtual MGLImageObject* NewReference(const MGLRect* pRect, int32_t iFrame, int32_t iSide) = 0;
    virtual int NormalizeToTexture(uint32_t nBufferFlags) = 0;
    virtual int NormalizeToMipmapTexture(uint32_t nBufferFlags) = 0;
    virtual int NormalizeToRenderTarget(uint32_t nBufferFlags) = 0;
    virtual int DenormalizeForTexture(uint32_t nBufferFlags) = 0;
    // Replaces the image's buffers; 0.
    virtual int CreateBuffer(const MGLImageBufferInfo* pInfo, uint32_t nBufferFlags,
                             uint32_t nFrames, uint64_t nDuration) = 0;
    virtual void ReleaseBuffer() = 0;
    // Public buffer flags of the current buffer (0 without one).
    virtual uint32_t GetBufferFlags() = 0;
    virtual uint32_t SetPaletteTable(const uint32_t* pEntries, uint32_t nCount) = 0;
    virtual void SetSequenceTable(const int32_t* pTable, uint32_t nCount) = 0;
    virtual void SetImageOrigin(int32_t x, int32_t y) = 0;
    // Milliseconds, sign-extended to 64 bits.
    virtual void SetAnimationDuration(int32_t nMilliSec) = 0;
    // Converts and cuts every buffer.
    virtual int NormalizeFormat(uint32_t nFormat, uint32_t nDepth, uint32_t nOptions,
                                uint32_t nMaxWidth, uint32_t nMaxHeight) = 0;
    // An image holding the single root that the first nCount frames share,
    // each frame's rectangle in it stored in pRects; null when they share
    // none. Owned by the caller.
    virtual MGLImageObject* NewAnimationReference(MGLRect* pRects, uint32_t nCount) = 0;
    // The buffer's rectangle in its root (frame < 0: the current buffer);
    // 0, or 1 and an empty rectangle.
    virtual int GetBufferPosition(MGLRect* pRect, int32_t iFrame) = 0;
    // The image that owns the buffer's root, with the buffer's rectangle in
    // it. Not owned by the caller.
    virtual MGLImageObject* GetBufferSourceImage(MGLRect* pRect, int32_t iFrame) = 0;
    // The interface of the kind on the current buffer or (unless bThisOnly)
    // its root, brought up to date; null when absent.
    virtual MGLImageBufferInterface* GetBufferInterface(uint32_t nKind, MGLImageBuffer** ppBuffer,
                                                        MGLRect* pRect, bool bThisOnly) = 0;
    virtual bool AttachBufferInterface(MGLImageBufferInterface* pInterface, bool bToRoot) = 0;
    virtual bool DetachBufferInterface(MGLImageBufferInterface* pInterface) = 0;
    virtual int FlushRect(const MGLRect* pRect) = 0;
    virtual int FlushImageObject() = 0;
    virtual int ReadBackBufferInterface(uint32_t nKind) = 0;
    virtual int ReleaseBufferInterface(uint32_t nKind) = 0;
    virtual int NotifyBufferInterfaces(uint32_t nValue) = 0;
    // The object that really holds the pixels.
    virtual MGLImageObject* GetImageObject() = 0;
    // The current buffer record, not counted.
    virtual MGLImageBuffer* GetImageBuffer() = 0;

    // Width and height of the current buffer; (0, 0) without one.
    MGLSize GetImageSize();
    int32_t GetImageWidth();
    int32_t GetImageHeight();
    // Creates the buffers from sizes and a format.
    int CreateImage(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth,
                    uint32_t nBufferFlags, uint32_t nFrames, uint64_t nDuration);
    // Copies a record into the image at (0, 0) (and its palette and origin);
    // 0 whatever the copy gave.
    int CopyFromImageBuffer(const MGLImageBuffer* pBuffer);
    // Loads a file through the decoders: the one for the extension, the one
    // for the MIME type (may be null), then every one; 0 on success, 1 when
    // the path cannot be opened or no decoder reads it.
    int LoadImage(const char16_t* pwszPath, const char16_t* pwszMIMEType);
    // The same from an open stream, without the extension step.
    int ReadImage(SSystem::SFileInterface* pStream, const char16_t* pwszMIMEType);
    // Writes the image through the encoder of the type (null: the engine's
    // own format); 1 when the file cannot be opened, else the encoder's
    // result.
    int SaveImage(const char16_t* pwszPath, const char16_t* pwszMIMEType, int32_t nQuality);
    // Copies the whole source to (x, y) of this image.
    int CopyImage(MGLImageObject* pSource, int32_t x, int32_t y);
    // Blends a rectangle (null: all) of the source at (x, y) of this image.
    int BlendImage(MGLImageObject* pSource, int32_t x, int32_t y, const MGLRect* pSrcRect);

protected:
    // The decoders in order on a stream, rewound to its start between
    // attempts; the extension step only when one is given.
    int DecodeFrom(SSystem::SFileInterface* pStream, const char16_t* pwszExtension,
                   const char16_t* pwszMIMEType);
};

// Unlocks an image with the lock's flags when it leaves its scope.
class MGLImageLockGuard {
public:
    MGLImageLockGuard(MGLImageObject* pImage = nullptr, uint32_t nLockFlags = 0)
        : m_pImage(pImage), m_nLockFlags(nLockFlags) {}
    ~MGLImageLockGuard() { mglReleaseImageLock(this); }
    MGLImageLockGuard(const MGLImageLockGuard&) = delete;
    MGLImageLockGuard& operator=(const MGLImageLockGuard&) = delete;

    void Set(MGLImageObject* pImage, uint32_t nLockFlags) {
        m_pImage = pImage;
        m_nLockFlags = nLockFlags;
    }
    // Forgets the image without unlocking it.
    void Release() { m_pImage = nullptr; }

    MGLImageObject* m_pImage;
    uint32_t m_nLockFlags;
};

}  // namespace MirelGL
