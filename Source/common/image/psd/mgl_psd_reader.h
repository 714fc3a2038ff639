// Reads layered pictures in the PSD format ("8BPS") far enough to rebuild
// their layers as images: the header, the layer records (rectangles, channel
// tables, blend keys, opacity, flags, masks, names and group markers), each
// layer's channels (raw or PackBits) and the merged image. Image resources,
// the global mask, adjustment layers and effects are not interpreted; only
// 8-bit channels are read. The input is untrusted: every length is bounded
// by its section and by the file before anything is read or allocated.
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/vsl_object.h"
#include "common/system/s_file_interface.h"
#include "common/system/s_string.h"
#include "platform/core/qgx_export.h"

namespace MirelGL {
class MGLImageObject;
}

namespace PSD {

// Big-endian 32-bit value of four bytes.
QGX_EXPORT uint32_t mglReadBigEndian32(const uint8_t* p);

// Decodes one PackBits row of nRow bytes from nSource bytes; runs and copies
// stop at the row end and at the end of the source. Returns the bytes
// written (the rest of the row is left as it was).
QGX_EXPORT uint32_t DecodePackBitsRow(uint8_t* pRow, uint32_t nRow, const uint8_t* pSource,
                                      uint32_t nSource);

// Section types.
enum : int32_t {
    sectionNormal = 0,
    sectionBackground = 1,
    sectionGroupStart = 2,
    sectionGroupEnd = 3,
};

// Layer flags: bit 1 set hides the layer.
enum : uint32_t {
    layerFlagHidden = 0x2,
};

// The largest layer side read; rectangles beyond it are refused.
constexpr int32_t kMaxLayerSide = 30000;
// Channels in a layer record.
constexpr uint32_t kMaxLayerChannels = 24;

struct ChannelInfo {
    int16_t nID;       // 0 red, 1 green, 2 blue, -1 transparency, -2 user mask
    uint32_t nLength;  // data bytes, with the 2-byte compression word
};

struct QGX_EXPORT LayerInfo {
    int32_t x, y, nWidth, nHeight;
    int32_t xMask, yMask, nMaskWidth, nMaskHeight;
    uint32_t nChannelCount;
    ChannelInfo channels[kMaxLayerChannels];
    uint32_t nBlendMode;     // "norm" is 0x6E6F726D
    uint32_t nTransparency;  // 0 opaque to 256 invisible
    uint32_t nFlags;
    uint32_t nMaskFlags;
    uint32_t nMaskDefaultColor;
    int32_t nSectionType;
    uint32_t nSectionBlendMode;
    SSystem::SString strName;
};

// The 26-byte file header, big-endian fields already swapped.
struct FileHeader {
    uint8_t signature[4];
    uint16_t nVersion;
    uint16_t nChannels;
    uint32_t nHeight;
    uint32_t nWidth;
    uint16_t nDepth;
    uint16_t nColorMode;  // 1 grayscale, 2 indexed, 3 RGB, ...
};

class QGX_EXPORT FileReader : public VSLObject {
    VSL_DECLARE_DYNAMIC(FileReader)
public:
    FileReader() = default;
    ~FileReader() override;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Reads the header and every layer record; 0, or 1 for anything refused.
    // The stream is not owned.
    int Open(SSystem::SFileInterface* pStream);
    // Deletes the stream when owned, drops the colour data and the records.
    void Close();
    // Hands the stream over: Close deletes it.
    void SetStreamOwned(bool bOwned) { m_bOwned = bOwned; }

    uint32_t GetLayerCount() const { return static_cast<uint32_t>(m_layers.size()); }
    const FileHeader& GetHeader() const { return m_header; }
    const std::vector<uint8_t>& GetColorModeData() const { return m_colorData; }

    // Fills the description of a layer (file order, bottom first); 1 for an
    // index out of range.
    int GetLayerInfo(LayerInfo* pInfo, int32_t iLayer) const;
    // Creates and fills a layer's image (index -1: the merged image); 0 or 1.
    // A layer with an empty rectangle (a group marker) reads as no image.
    // The pixels made are bounded by the file's data: a layer that no channel
    // covers (only a user mask smaller than the layer) and PackBits data too
    // short to fill its rows (less than 2 bytes for each 129 bytes of a row,
    // summed over the rows) are refused before any image is made.
    int ReadLayerImage(MirelGL::MGLImageObject* pImage, int32_t iLayer);
    // Creates and fills the merged image; 0 or 1.
    int ReadMergedImage(MirelGL::MGLImageObject* pImage);

private:
    struct Record {
        int32_t top, left, bottom, right;
        uint32_t nChannels;
        ChannelInfo channels[kMaxLayerChannels];
        uint32_t nBlendKey;
        uint8_t nOpacity, nClipping, nFlags;
        uint32_t nMaskLength;
        uint8_t mask[20];
        SSystem::SString strName;
        int32_t nSectionType;
        uint32_t nSectionBlend;
        uint64_t nDataOffset;  // stream position of its first channel's data
    };

    bool ReadExact(void* p, uint32_t n);
    bool ReadBE32(uint32_t* p);
    bool ReadBE16(uint16_t* p);
    int ParseExtra(Record& r, const uint8_t* p, uint32_t n);
    void ApplyPalette(MirelGL::MGLImageObject* pImage) const;

    SSystem::SFileInterface* m_pStream = nullptr;
    bool m_bOwned = false;
    FileHeader m_header{};
    std::vector<uint8_t> m_colorData;
    std::vector<Record> m_layers;
    uint64_t m_nFileLength = 0;
    uint64_t m_nChannelDataStart = 0;
    uint64_t m_nSectionEnd = 0;
};

}  // namespace PSD
