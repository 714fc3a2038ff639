// Two concrete images: MGLImage forwards every operation to another image
// object, owned or borrowed, so that what scripts and sprites keep can be
// replaced behind them; MGLSmartImage holds one image buffer record and
// implements the interface over it (locks with direct pixel access, views as
// new images, normalisation for devices, the buffer-interface operations).
#pragma once

#include <cstdint>

#include "common/image/mgl_image_object.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLImage : public MGLImageObject {
    VSL_DECLARE_DYNAMIC(MGLImage)
public:
    MGLImage() = default;
    // Deletes the held object when owned.
    ~MGLImage() override;

    // Deletes the held object when owned, then holds pImage without owning it.
    void AttachImageObject(MGLImageObject* pImage);
    // Holds pImage, owned or not (the old one deleted when owned).
    void SetImageObject(MGLImageObject* pImage, bool bOwned);
    MGLImageObject* GetHeldImage() const { return m_pImage; }
    bool IsOwned() const { return m_fOwned; }

    uint32_t GetFrameCount() override;
    uint32_t GetSequenceLength() override;
    uint32_t GetSequenceTable(int32_t* pTable, uint32_t nCount) override;
    uint64_t GetTotalTime() override;
    int32_t FrameFromMilliSec(uint64_t nMilliSec) override;
    int SelectFrame(int32_t iFrame, int32_t iSide) override;
    int32_t GetSelectedFrame(int32_t* piSide) override;
    int GetImageInfo(MGLImageBufferInfo* pInfo) override;
    uint32_t GetPaletteTable(uint32_t* pEntries, uint32_t nCount) override;
    void* LockBuffer(MGLImageBufferInfo* pInfo, uint32_t nLockFlags, const MGLRect* pRect) override;
    int FlushBuffer(uint32_t nLockFlags) override;
    int UnlockBuffer(uint32_t nLockFlags) override;
    int ReadFrameBuffer(const MGLImageBufferInfo* pInfo, void* pPixels, int32_t iFrame,
                        int32_t iSide) override;
    MGLImageObject* NewReference(const MGLRect* pRect, int32_t iFrame, int32_t iSide) override;
    int NormalizeToTexture(uint32_t nBufferFlags) override;
    int NormalizeToMipmapTexture(uint32_t nBufferFlags) override;
    int NormalizeToRenderTarget(uint32_t nBufferFlags) override;
    int DenormalizeForTexture(uint32_t nBufferFlags) override;
    // With nothing held, first holds a new owned MGLMultiImage.
    int CreateBuffer(const MGLImageBufferInfo* pInfo, uint32_t nBufferFlags, uint32_t nFrames,
                     uint64_t nDuration) override;
    void ReleaseBuffer() override;
    uint32_t GetBufferFlags() override;
    uint32_t SetPaletteTable(const uint32_t* pEntries, uint32_t nCount) override;
    void SetSequenceTable(const int32_t* pTable, uint32_t nCount) override;
    void SetImageOrigin(int32_t x, int32_t y) override;
    void SetAnimationDuration(int32_t nMilliSec) override;
    int NormalizeFormat(uint32_t nFormat, uint32_t nDepth, uint32_t nOptions, uint32_t nMaxWidth,
                        uint32_t nMaxHeight) override;
    MGLImageObject* NewAnimationReference(MGLRect* pRects, uint32_t nCount) override;
    int GetBufferPosition(MGLRect* pRect, int32_t iFrame) override;
    MGLImageObject* GetBufferSourceImage(MGLRect* pRect, int32_t iFrame) override;
    MGLImageBufferInterface* GetBufferInterface(uint32_t nKind, MGLImageBuffer** ppBuffer,
                                                MGLRect* pRect, bool bThisOnly) override;
    bool AttachBufferInterface(MGLImageBufferInterface* pInterface, bool bToRoot) override;
    bool DetachBufferInterface(MGLImageBufferInterface* pInterface) override;
    int FlushRect(const MGLRect* pRect) override;
    int FlushImageObject() override;
    int ReadBackBufferInterface(uint32_t nKind) override;
    int ReleaseBufferInterface(uint32_t nKind) override;
    int NotifyBufferInterfaces(uint32_t nValue) override;
    MGLImageObject* GetImageObject() override;
    MGLImageBuffer* GetImageBuffer() override;

    // With nothing held, first holds a new owned MGLMultiImage; then decodes
    // into the held object.
    int ReadImage(SSystem::SFileInterface* pStream, const char16_t* pwszMIMEType);

    MGLImageObject* m_pImage = nullptr;
    bool m_fOwned = false;

private:
    // The held object, made (an owned MGLMultiImage) when there is none.
    MGLImageObject* HeldOrNew();
};

class QGX_EXPORT MGLSmartImage : public MGLImageObject {
    VSL_DECLARE_DYNAMIC(MGLSmartImage)
public:
    MGLSmartImage() = default;
    // Holds the record owned, taking over one reference.
    explicit MGLSmartImage(MGLImageBuffer* pBuffer);
    ~MGLSmartImage() override;

    // Releases the held record when owned, then holds pBuffer owned.
    void SetImageBuffer(MGLImageBuffer* pBuffer);
    // Holds a record without a reference (the caller keeps it alive).
    void BorrowImageBuffer(MGLImageBuffer* pBuffer);

    uint32_t GetFrameCount() override;
    uint32_t GetSequenceLength() override;
    uint32_t GetSequenceTable(int32_t* pTable, uint32_t nCount) override;
    uint64_t GetTotalTime() override;
    int32_t FrameFromMilliSec(uint64_t nMilliSec) override;
    int SelectFrame(int32_t iFrame, int32_t iSide) override;
    int32_t GetSelectedFrame(int32_t* piSide) override;
    int GetImageInfo(MGLImageBufferInfo* pInfo) override;
    uint32_t GetPaletteTable(uint32_t* pEntries, uint32_t nCount) override;
    void* LockBuffer(MGLImageBufferInfo* pInfo, uint32_t nLockFlags, const MGLRect* pRect) override;
    int FlushBuffer(uint32_t nLockFlags) override;
    int UnlockBuffer(uint32_t nLockFlags) override;
    int ReadFrameBuffer(const MGLImageBufferInfo* pInfo, void* pPixels, int32_t iFrame,
                        int32_t iSide) override;
    MGLImageObject* NewReference(const MGLRect* pRect, int32_t iFrame, int32_t iSide) override;
    int NormalizeToTexture(uint32_t nBufferFlags) override;
    int NormalizeToMipmapTexture(uint32_t nBufferFlags) override;
    int NormalizeToRenderTarget(uint32_t nBufferFlags) override;
    int DenormalizeForTexture(uint32_t nBufferFlags) override;
    int CreateBuffer(const MGLImageBufferInfo* pInfo, uint32_t nBufferFlags, uint32_t nFrames,
                     uint64_t nDuration) override;
    void ReleaseBuffer() override;
    uint32_t GetBufferFlags() override;
    uint32_t SetPaletteTable(const uint32_t* pEntries, uint32_t nCount) override;
    void SetSequenceTable(const int32_t* pTable, uint32_t nCount) override;
    void SetImageOrigin(int32_t x, int32_t y) override;
    void SetAnimationDuration(int32_t nMilliSec) override;
    int NormalizeFormat(uint32_t nFormat, uint32_t nDepth, uint32_t nOptions, uint32_t nMaxWidth,
                        uint32_t nMaxHeight) override;
    MGLImageObject* NewAnimationReference(MGLRect* pRects, uint32_t nCount) override;
    int GetBufferPosition(MGLRect* pRect, int32_t iFrame) override;
    MGLImageObject* GetBufferSourceImage(MGLRect* pRect, int32_t iFrame) override;
    MGLImageBufferInterface* GetBufferInterface(uint32_t nKind, MGLImageBuffer** ppBuffer,
                                                MGLRect* pRect, bool bThisOnly) override;
    bool AttachBufferInterface(MGLImageBufferInterface* pInterface, bool bToRoot) override;
    bool DetachBufferInterface(MGLImageBufferInterface* pInterface) override;
    int FlushRect(const MGLRect* pRect) override;
    int FlushImageObject() override;
    int ReadBackBufferInterface(uint32_t nKind) override;
    int ReleaseBufferInterface(uint32_t nKind) override;
    int NotifyBufferInterfaces(uint32_t nValue) override;
    MGLImageObject* GetImageObject() override;
    MGLImageBuffer* GetImageBuffer() override;

    MGLImageBuffer* m_pBuffer = nullptr;
    bool m_fOwned = false;
    int32_t m_nLockCount = 0;
    MGLRect m_rectLock{0, 0, 0, 0};
    uint8_t* m_pLockMemory = nullptr;

protected:
    // Replaces the current buffer: the old one released when owned.
    void ReplaceBuffer(MGLImageBuffer* pBuffer, bool bOwned);
    // The image object that stands for a root record: the one its
    // image-object interface refers to, or a new one borrowing the root that
    // the interface (made when missing) then owns.
    static MGLImageObject* SourceImageOfRoot(MGLImageBuffer* pRoot);
};

// A record's rectangle in its root (x and y summed along the parent chain).
QGX_EXPORT MGLRect mglImageBufferPosition(MGLImageBuffer* pBuffer);
// The root of a record, found under the global lock.
QGX_EXPORT MGLImageBuffer* mglImageBufferRoot(MGLImageBuffer* pBuffer);

}  // namespace MirelGL
