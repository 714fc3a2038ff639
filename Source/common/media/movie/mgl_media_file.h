// The engine's movie file: a chunk file whose "Header  " record holds the
// header records (file header, preview, image and sound information, texts,
// sequence list) and whose "Stream  " record holds the frames and sound
// blocks. Open reads the header records and leaves the reader at the start of
// the stream record's body.
#pragma once

#include <cstdint>

#include "common/system/s_array.h"
#include "common/system/s_chunk_file.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace Orvix {

// "FileHdr ": 20 bytes.
struct MGL_MEDIA_FILE_HEADER {
    uint32_t m_nVersion;  // at most MGLMediaFile::kLatestVersion
    uint32_t m_nContainedFlags;
    uint32_t m_nKeyFrameInterval;
    uint32_t m_nFrameCount;
    uint32_t m_nTotalTime;  // milliseconds
};
static_assert(sizeof(MGL_MEDIA_FILE_HEADER) == 20);

// "ImageInf": 68 bytes, the set-up of the frame decoder.
struct MGL_IMAGE_INFO {
    uint32_t m_nVersion;
    uint32_t m_nTransformation;  // 1, 5 lossy; 0x03020000 lossless
    int32_t m_nArchitecture;     // -1, -4, -16
    uint32_t m_nFormatType;      // low 16 bits 1, 2, 3; 0x04000000 with alpha
    uint32_t m_nWidth;
    int32_t m_nHeight;  // negative: rows top-down
    uint32_t m_nBitsPerPixel;
    uint32_t m_nClippedPixel;
    uint32_t m_nSampling;  // 0x00040404 or 0x00040101 for lossy frames
    uint8_t m_quantisation[8];
    uint32_t m_nAllottedBlockSize;
    uint32_t m_nBlockAreaSize;
    uint32_t m_nBlockSize;  // exponent of the block edge
    uint32_t m_nReserved[3];
};
static_assert(sizeof(MGL_IMAGE_INFO) == 68);

// "SoundInf": 40 bytes, the set-up of the sound decoder.
struct MGL_SOUND_INFO {
    uint32_t m_nVersion;
    uint32_t m_nTransformation;  // 5, 0x105, 0x03020000
    int32_t m_nArchitecture;     // -1, -2, -4, -16
    uint32_t m_nChannels;
    uint32_t m_nFrequency;
    uint32_t m_nReserved1;
    uint32_t m_nSubbandDegree;
    uint32_t m_nReserved2;
    uint32_t m_nLappedDegree;
    uint32_t m_nBitsPerSample;
};
static_assert(sizeof(MGL_SOUND_INFO) == 40);

// Field by field, little-endian.
QGX_EXPORT void mglLoadImageInfo(MGL_IMAGE_INFO& info, const uint8_t bytes[68]);
QGX_EXPORT void mglStoreImageInfo(const MGL_IMAGE_INFO& info, uint8_t bytes[68]);
QGX_EXPORT void mglLoadSoundInfo(MGL_SOUND_INFO& info, const uint8_t bytes[40]);
QGX_EXPORT void mglStoreSoundInfo(const MGL_SOUND_INFO& info, uint8_t bytes[40]);
QGX_EXPORT void mglLoadMediaFileHeader(MGL_MEDIA_FILE_HEADER& header, const uint8_t bytes[20]);
QGX_EXPORT void mglStoreMediaFileHeader(const MGL_MEDIA_FILE_HEADER& header, uint8_t bytes[20]);

class QGX_EXPORT MGLMediaFile : public SSystem::SChunkFile {
    VSL_DECLARE_DYNAMIC(MGLMediaFile)
public:
    // Bits of m_nFoundRecords.
    enum : uint32_t {
        FOUND_FILE_HEADER = 0x01,
        FOUND_PREVIEW = 0x02,
        FOUND_IMAGE_INFO = 0x04,
        FOUND_SOUND_INFO = 0x08,
        FOUND_COPYRIGHT = 0x10,
        FOUND_DESCRIPTION = 0x20,
        FOUND_SEQUENCE = 0x80,
    };
    static constexpr uint32_t kLatestVersion = 0x00020100;
    // Bodies of the texts and the sequence list beyond these sizes are not
    // read (the rest of such a record is skipped).
    static constexpr uint32_t kTextLimit = 1u << 20;
    static constexpr uint32_t kSequenceLimit = 16u << 20;

    MGLMediaFile() = default;
    ~MGLMediaFile() override = default;

    // Opens the chunk file over the file (deleted on close when bOwned),
    // reads the header records and enters "Stream  ". 0, or non-zero.
    int Open(SSystem::SFileInterface* pFile, bool bOwned);

    uint32_t m_nFoundRecords = 0;
    MGL_MEDIA_FILE_HEADER m_header{};
    uint8_t m_preview[68] = {};
    MGL_IMAGE_INFO m_imageInfo{};
    MGL_SOUND_INFO m_soundInfo{};
    SSystem::SArray<uint32_t> m_palette;  // filled by the movie player
    SSystem::SString m_strCopyright;
    SSystem::SString m_strDescription;
    SSystem::SArray<uint64_t> m_sequence;  // 8-byte entries, little-endian

private:
    // Reads the current record's body as a text, at most kTextLimit bytes.
    void ReadText(SSystem::SString& str);
    // Reads up to n bytes of the current record; the count read.
    uint32_t ReadBody(void* pBuffer, uint32_t n);
};

}  // namespace Orvix
