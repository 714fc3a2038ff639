// The multi-frame image that decoders fill and animated sprites show: a list
// of frames (image buffer records), an optional sequence table mapping
// animation steps to frames, a total duration, and a selected frame and
// stereo side whose record is the current buffer of the one-buffer image it
// derives from. It also builds the stacked roots that devices need (cube
// maps, volume textures) and packs frames into shared texture atlases.
#pragma once

#include <cstdint>

#include "common/image/mgl_image.h"
#include "common/system/s_array.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {

class QGX_EXPORT MGLMultiImage : public MGLSmartImage {
    VSL_DECLARE_DYNAMIC(MGLMultiImage)
public:
    MGLMultiImage() = default;
    // Shares the source's frames: views of (rectangle, side) when a
    // rectangle is given or the side is not -1 and a frame is side-by-side,
    // else the same records. Selects the source's selected frame with the
    // side.
    MGLMultiImage(MGLMultiImage& source, const MGLRect* pRect, int32_t iSide);
    ~MGLMultiImage() override;

    uint32_t GetFrameCount() override;
    uint32_t GetSequenceLength() override;
    uint32_t GetSequenceTable(int32_t* pTable, uint32_t nCount) override;
    uint64_t GetTotalTime() override;
    int32_t FrameFromMilliSec(uint64_t nMilliSec) override;
    int SelectFrame(int32_t iFrame, int32_t iSide) override;
    int32_t GetSelectedFrame(int32_t* piSide) override;
    int ReadFrameBuffer(const MGLImageBufferInfo* pInfo, void* pPixels, int32_t iFrame,
                        int32_t iSide) override;
    MGLImageObject* NewReference(const MGLRect* pRect, int32_t iFrame, int32_t iSide) override;
    int NormalizeToTexture(uint32_t nBufferFlags) override;
    int NormalizeToMipmapTexture(uint32_t nBufferFlags) override;
    int NormalizeToRenderTarget(uint32_t nBufferFlags) override;
    int DenormalizeForTexture(uint32_t nBufferFlags) override;
    // n frames; with the cube-map flag (0x80) max(n, 6) faces of one root,
    // with the volume flag (0x1000) n layers of one root. 1 when a buffer
    // cannot be made (nothing is kept then).
    int CreateBuffer(const MGLImageBufferInfo* pInfo, uint32_t nBufferFlags, uint32_t nFrames,
                     uint64_t nDuration) override;
    void ReleaseBuffer() override;
    void SetSequenceTable(const int32_t* pTable, uint32_t nCount) override;
    void SetAnimationDuration(int32_t nMilliSec) override;
    // Converts and cuts every frame; with option 0x1 packs the frames into
    // atlases of the maximum size (0, 0: chosen from the frames).
    int NormalizeFormat(uint32_t nFormat, uint32_t nDepth, uint32_t nOptions, uint32_t nMaxWidth,
                        uint32_t nMaxHeight) override;
    MGLImageObject* NewAnimationReference(MGLRect* pRects, uint32_t nCount) override;
    int GetBufferPosition(MGLRect* pRect, int32_t iFrame) override;
    MGLImageObject* GetBufferSourceImage(MGLRect* pRect, int32_t iFrame) override;

    // The record of a frame (not counted), or null.
    MGLImageBuffer* GetFrameBuffer(uint32_t iFrame) const { return m_arrayFrame.GetAt(iFrame); }
    // Appends a frame; the image takes over one reference.
    void AddFrame(MGLImageBuffer* pBuffer) { m_arrayFrame.Add(pBuffer); }

    SSystem::SPointerArray<MGLImageBuffer> m_arrayFrame;
    SSystem::SArray<int32_t> m_arraySequence;
    uint64_t m_nDuration = 0;
    int32_t m_iSelectedFrame = -1;
    int32_t m_iSelectedSide = -1;

private:
    void ReleaseFrames();
    // Builds a root of nLayers layers of the description stacked vertically
    // and makes frame i the view of layer i; 1 when it cannot be made.
    int BuildStackedRoot(const MGLImageBufferInfo& info, uint64_t nFlags, uint32_t nLayers,
                         bool bCube, bool bCopyOld);
    void PackAtlases(uint32_t nFormat, uint32_t nDepth, uint32_t nMaxWidth, uint32_t nMaxHeight);
};

}  // namespace MirelGL
