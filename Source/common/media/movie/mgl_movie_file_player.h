// The movie file player: reads the records of a movie's stream one at a
// time, keeps up to 30 frame and palette records read ahead, decodes frames
// into a small set of images with the frame decoder and sound blocks with the
// sound decoder, handing the samples to hooks a derived class implements. It
// indexes key frames and key sound blocks as it reads, for seeking and for
// restarting sound at any frame. It has no thread and no clock: its owner
// decides when to advance, skip or seek, from one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/vsl_object.h"
#include "common/image/mgl_image.h"
#include "common/media/movie/mgl_image_decoder.h"
#include "common/media/movie/mgl_media_file.h"
#include "common/media/movie/mgl_sound_decoder.h"
#include "common/system/s_byte_buffer.h"
#include "platform/core/qgx_export.h"

namespace Orvix {

class QGX_EXPORT MGLMovieFilePlayer : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLMovieFilePlayer)
public:
    // Records read ahead.
    static constexpr uint32_t kPreloadCapacity = 30;
    // Sound and unknown records one read passes over before it gives up.
    static constexpr uint32_t kRecordGuard = 1024;
    // Frame and palette records longer than this end the reading as the end
    // of the stream does.
    static constexpr uint64_t kRecordLimit = 64ull << 20;
    static constexpr uint32_t kSlotCount = 5;
    // The most pixels a movie's picture may have (the image codecs' cap).
    static constexpr uint64_t kMaxFramePixels = uint64_t{1} << 28;
    // A picture's images cost up to 20 bytes a pixel (five slots of 32-bit
    // pixels) whatever its frames hold, and the frame coding describes a
    // whole picture in a few dozen bytes (runs of zeros span rows). So the
    // picture is bounded by the data behind it: up to kFreeFramePixels (2048
    // x 1024) any movie opens; a larger one needs a "Stream  " record of at
    // least one byte for every kPixelsPerStreamByte pixels.
    static constexpr uint64_t kFreeFramePixels = uint64_t{1} << 21;
    static constexpr uint64_t kPixelsPerStreamByte = 2;
    static constexpr uint64_t kEmptySlot = ~0ull;

    // A frame or palette record read whole, with its frame number.
    class QGX_EXPORT PreloadBuffer : public SSystem::SByteBuffer {
        VSL_DECLARE_DYNAMIC(PreloadBuffer)
    public:
        uint64_t m_nFrame = 0;
        uint8_t m_tag[8] = {};
    };

    struct KeyFrameEntry {
        uint64_t nFrame, nSoundPosition, nFilePosition;
    };
    struct SoundEntry {
        uint64_t nSoundPosition, nFrameCounter, nFilePosition;
    };

    MGLMovieFilePlayer();
    ~MGLMovieFilePlayer() override;
    MGLMovieFilePlayer(const MGLMovieFilePlayer&) = delete;
    MGLMovieFilePlayer& operator=(const MGLMovieFilePlayer&) = delete;

    // Opens a movie over the file (deleted on close when bOwned): 0, or 1
    // when the file, the image record or an image fails, or when the picture
    // is larger than its stream can describe (each refusal a line on the
    // debug output). Frame 0 is decoded.
    int Open(SSystem::SFileInterface* pFile, bool bOwned);
    // Releases everything Open made; safe when nothing is open.
    void Close();
    // Frame 0, decoded.
    void Rewind();
    // Passes over nCount frames and decodes the next one: 0.
    int AdvanceFrames(uint64_t nCount);
    int SeekToFrame(uint64_t nFrame);
    // Frames the owner may pass over (bidirectional ones only) to catch up
    // with nElapsed milliseconds.
    uint64_t GetSkippableFrames(uint64_t nElapsed);
    MirelGL::MGLImageObject* GetDisplayedImage();
    // Starts sound output again from the frame.
    void ReplaySoundFrom(uint64_t nFrame);

    // The least "Stream  " bytes that a picture of nPixels (rounded to the
    // macro blocks) needs, and whether a stream of nStreamBytes backs it.
    static uint64_t LeastStreamBytes(uint64_t nPixels);
    static bool StreamCanDescribe(uint64_t nPixels, uint64_t nStreamBytes);

    // Hooks.
    virtual MirelGL::MGLImageObject* CreateFrameImage(uint32_t nFormatType, uint32_t nWidth,
                                                      uint32_t nHeight, uint32_t nBitsPerPixel);
    virtual bool OpenSoundOutput(uint32_t nChannels, uint32_t nFrequency, uint32_t nBits);
    virtual void CloseSoundOutput();
    virtual void OutputSound(const void* pData, uint32_t nBytes);
    virtual void StartSound();
    virtual void StopSound();

    // The next frame or palette record (sound blocks decoded on the way);
    // null at the end of the stream.
    PreloadBuffer* ReadNextRecord();
    // The next record in decoding order; null when none is left.
    PreloadBuffer* TakeNextFrame();
    // -1 not a frame, 0 key, 1 forward, 2 bidirectional.
    int GetFrameType(const PreloadBuffer* pRecord) const;
    int DecodeFrameRecord(PreloadBuffer* pRecord, uint32_t nFlags);
    void ApplyPalette(const PreloadBuffer* pRecord);
    void PositionAtFrame(uint64_t nFrame);

    bool IsOpen() const { return m_bOpen; }
    bool IsLossless() const { return m_file.m_imageInfo.m_nTransformation == MGL_IMAGE_LOSSLESS; }
    MGLMediaFile& GetMediaFile() { return m_file; }
    uint64_t GetCurrentFrame() const { return m_nCurrentFrame; }
    uint64_t GetSlotFrame(uint32_t i) const { return m_slotFrames[i]; }
    MirelGL::MGLImageObject* GetSlotImage(uint32_t i) const { return m_images[i]; }
    int32_t GetReorderCounter() const { return m_nReorder; }
    size_t GetQueueLength() const { return m_queue.size(); }
    const std::vector<KeyFrameEntry>& GetKeyFrameIndex() const { return m_keyFrames; }
    const std::vector<SoundEntry>& GetSoundIndex() const { return m_soundIndex; }
    uint64_t GetFrameCounter() const { return m_nFrameCounter; }
    uint64_t GetSoundPosition() const { return m_nSoundPosition; }
    bool IsSoundOpen() const { return m_bSoundOpen; }
    bool IsSoundPlaying() const { return m_bSoundPlaying; }

protected:
    bool m_bFlip = false;
    bool m_bSoundOpen = false;
    bool m_bSoundPlaying = false;

private:
    void AddKeyFrame(uint64_t nFrame, uint64_t nSound, uint64_t nPosition);
    void AddSoundEntry(uint64_t nSound, uint64_t nFrame, uint64_t nPosition);
    // Reads the "SoundStm" record's header (the reader inside it): false
    // when it is short. The sample count is capped.
    bool ReadSoundHeader(MGL_SOUND_PACKET* pPacket);
    // Decodes the rest of the current sound record into m_sound: the byte
    // count, 0 on failure.
    uint64_t DecodeSoundBlock(const MGL_SOUND_PACKET& packet);
    // The image of slot i, made (and locked) the first time a frame needs
    // it; null when it cannot be made.
    MirelGL::MGLImageObject* MakeSlot(uint32_t i);
    void FillQueue();
    void ClearQueue();
    uint64_t StreamLength();

    bool m_bOpen = false;
    MGLMediaFile m_file;
    MGLImageDecoder m_decoder;
    MGLSoundDecoder m_soundDecoder;
    std::unique_ptr<MGLDecodeBitStream> m_pBits;
    uint64_t m_nCurrentFrame = 0;
    uint32_t m_nReferenceSlot = 0;
    int32_t m_nReorder = 0;
    uint32_t m_nSlots = 0;
    // How the slots' images are made: the format, the size rounded to whole
    // macro blocks and, when rounded, the picture's own size.
    struct SlotShape {
        uint32_t nFormatType = 0, nBitsPerPixel = 0;
        uint32_t nWidth = 0, nHeight = 0;
        bool bRounded = false, bBottomUp = false;
        uint32_t nPictureWidth = 0, nPictureHeight = 0;
    } m_slotShape;
    MirelGL::MGLImageObject* m_images[kSlotCount] = {};
    MirelGL::MGLImageBufferInfo m_infos[kSlotCount] = {};
    uint8_t* m_pixels[kSlotCount] = {};
    uint64_t m_slotFrames[kSlotCount] = {kEmptySlot, kEmptySlot, kEmptySlot, kEmptySlot,
                                         kEmptySlot};
    uint64_t m_nFrameCounter = 0;
    uint64_t m_nSoundPosition = 0;
    std::deque<PreloadBuffer*> m_queue;
    std::vector<KeyFrameEntry> m_keyFrames;
    std::vector<SoundEntry> m_soundIndex;
    std::vector<uint8_t> m_sound;
};

}  // namespace Orvix
