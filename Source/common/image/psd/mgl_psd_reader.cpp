/*
 * Parses a PSD stream into a header, colour data and layer records, and decodes pixels only when
 * asked. Open walks the sections in order and notes where each layer's channel data starts; the
 * other calls work from these records, so it must succeed first. For a layer, PrepareChannel
 * checks the channels before the image is made, then rows pass through DecodeRow into PutRow,
 * which writes one byte per pixel. The merged image takes a like path with its own row table.
 * Reads move the position of the caller's stream, which must stay alive as long as images are
 * read.
 */
#include "common/image/psd/mgl_psd_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/image/mgl_image_object.h"
#include "common/system/s_text_encoding.h"

VSL_IMPLEMENT_DYNAMIC(PSD::FileReader, "PSD::FileReader", VSLObject)

namespace PSD {

using MirelGL::MGLImageBufferInfo;
using MirelGL::MGLImageObject;

// Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
// would not fit the int it is promoted to. Reading byte by byte, it needs no alignment of p.
uint32_t mglReadBigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

namespace {

uint16_t BE16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Packs a four-letter tag in the order mglReadBigEndian32 yields, so the two compare directly:
// "norm" gives 0x6E6F726D. The cast to uint8_t keeps a signed char from spreading its sign bit.
constexpr uint32_t Key(const char (&s)[5]) {
    return (uint32_t{static_cast<uint8_t>(s[0])} << 24) |
           (uint32_t{static_cast<uint8_t>(s[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(s[2])} << 8) | uint32_t{static_cast<uint8_t>(s[3])};
}

// Transparency from opacity: 0 opaque, 256 invisible.
uint32_t TransparencyOf(uint8_t nOpacity) {
    // The result skips 128 so that both ends are reached: opacity 255 gives 0, 128 gives 127, 127
    // gives 129 and 0 gives 256.
    return nOpacity >= 128 ? 256u - nOpacity - 1u : 256u - nOpacity;
}

// The least PackBits bytes that can fill a row of n bytes: two bytes give at
// most 129 (a control byte of 0x80 repeats the next byte 129 times).
uint64_t LeastPackBitsRow(int64_t n) {
    // Rounds up to whole runs: 129 bytes need one run of 2 bytes, 130 need two runs, 4 bytes.
    return n <= 0 ? 0 : static_cast<uint64_t>((n + 128) / 129) * 2;
}

// One channel's data as read: compression and the row sources.
struct Channel {
    std::vector<uint8_t> data;         // whole channel data, compression word included
    std::vector<uint32_t> rowOffsets;  // PackBits: start of each row's bytes in data
    std::vector<uint16_t> rowBytes;    // PackBits: each row's byte count
    uint16_t nCompression = 0;
    int64_t nRows = 0;
    int64_t nCols = 0;       // bytes decoded per row
    int64_t nRawStride = 0;  // raw: bytes per stored row
};

// Checks a channel's rows against its bytes and prepares the PackBits row
// table. nRows and nCols (and nRawStride) are set by the caller; false when
// the data cannot hold the rows.
bool PrepareChannel(Channel& c, size_t nHeader) {
    // Without this test the subtraction for nBody below could wrap to a huge size and let the
    // later checks pass.
    if (c.data.size() < nHeader + 2) {
        return false;
    }
    c.nCompression = BE16(&c.data[nHeader]);
    const uint64_t nBody = c.data.size() - nHeader - 2;
    const uint64_t nRows = c.nRows > 0 ? static_cast<uint64_t>(c.nRows) : 0;
    if (c.nCompression == 0) {
        const uint64_t nStride = c.nRawStride > 0 ? static_cast<uint64_t>(c.nRawStride) : 0;
        // Raw rows have no table, so the stored stride, not the visible nCols, decides how many
        // bytes must be there.
        return nRows * nStride <= nBody;
    }
    if (c.nCompression != 1) {
        return false;
    }
    // The table of 2-byte row counts has to fit before nRows may size the vectors and before the
    // table is read.
    if (nRows * 2 > nBody) {
        return false;
    }
    c.rowBytes.resize(nRows);
    c.rowOffsets.resize(nRows);
    uint64_t nOffset = nHeader + 2 + nRows * 2;
    uint64_t nSum = 0;
    for (uint64_t r = 0; r < nRows; ++r) {
        c.rowBytes[r] = BE16(&c.data[nHeader + 2 + r * 2]);
        // Rows lie back to back behind the table: with nHeader 0, two rows of 10 and 7 bytes start
        // at 6 and 16. The offsets are not to be used until the end check after the loop has
        // passed.
        c.rowOffsets[r] = static_cast<uint32_t>(nOffset + nSum);
        nSum += c.rowBytes[r];
    }
    if (nOffset + nSum > c.data.size()) {
        return false;
    }
    // A picture its bytes cannot fill is refused before any image is made.
    return nSum >= nRows * LeastPackBitsRow(c.nCols);
}

// Decodes row r of a prepared channel into pRow (nCols bytes, zeroed first).
void DecodeRow(const Channel& c, int64_t r, uint8_t* pRow, size_t nHeader) {
    // Packed data can run out before nCols bytes; clearing first makes such a row end in zeros
    // instead of the previous row's values.
    std::memset(pRow, 0, static_cast<size_t>(c.nCols));
    if (c.nCompression == 0) {
        const uint8_t* p = c.data.data() + nHeader + 2 + r * c.nRawStride;
        // A mask row can be stored wider than the part up to the layer's right edge: the stride
        // steps over the whole stored row while only nCols bytes are copied.
        std::memcpy(pRow, p, static_cast<size_t>(std::min(c.nCols, c.nRawStride)));
        return;
    }
    DecodePackBitsRow(pRow, static_cast<uint32_t>(c.nCols), c.data.data() + c.rowOffsets[r],
                      c.rowBytes[r]);
}

// Writes channel values into one byte of each pixel: copied or multiplied.
void PutRow(uint8_t* pLine, int32_t nPitchPixel, int32_t nImageWidth, int64_t nColStart,
            const uint8_t* pRow, int64_t nCols, uint32_t nByte, bool bCopy) {
    if (nColStart == 0 && nCols <= nImageWidth) {
        // The whole row inside the image: no column checks.
        uint8_t* p = pLine + nByte;
        if (bCopy) {
            for (int64_t i = 0; i < nCols; ++i, p += nPitchPixel) {
                *p = pRow[i];
            }
        } else {
            // Multiplying by the value plus 1 and dropping 8 bits keeps a full mask exact: 200
            // with 255 stays 200, with 127 gives 100, with 0 gives 0.
            for (int64_t i = 0; i < nCols; ++i, p += nPitchPixel) {
                *p = static_cast<uint8_t>((uint32_t{*p} * (uint32_t{pRow[i]} + 1)) >> 8);
            }
        }
        return;
    }
    // A mask may start left of the image or end beyond it, so each column is tested; a start of -5
    // drops the first five values.
    for (int64_t i = 0; i < nCols; ++i) {
        const int64_t col = nColStart + i;
        if (col < 0 || col >= nImageWidth) {
            continue;
        }
        uint8_t* p = pLine + col * nPitchPixel + nByte;
        *p = bCopy ? pRow[i] : static_cast<uint8_t>((uint32_t{*p} * (uint32_t{pRow[i]} + 1)) >> 8);
    }
}

}  // namespace

// Expands one packed row and returns the number of bytes written. That can be below nRow when the
// source ends early, and the rest of pRow is then untouched, so callers clear it themselves. A
// control byte of 128 or more repeats the next byte 257 - c times (0xFE gives 3); a smaller one
// copies c + 1 literal bytes.
uint32_t DecodePackBitsRow(uint8_t* pRow, uint32_t nRow, const uint8_t* pSource, uint32_t nSource) {
    uint32_t nOut = 0;
    uint32_t i = 0;
    // i does not pass nSource, so the unsigned difference cannot wrap. A lone last byte is
    // ignored, because a control byte needs at least one byte after it.
    while (nOut < nRow && nSource - i >= 2) {
        const uint8_t c = pSource[i++];
        if (c >= 128) {
            const uint32_t n = std::min<uint32_t>(257u - c, nRow - nOut);
            std::memset(pRow + nOut, pSource[i++], n);
            nOut += n;
        } else {
            const uint32_t n = std::min({uint32_t{c} + 1u, nRow - nOut, nSource - i});
            std::memcpy(pRow + nOut, pSource + i, n);
            nOut += n;
            // The input steps over the whole literal run even if the row had room for only part of
            // it, but stops at the end of the source.
            i += c + 1u <= nSource - i ? c + 1u : nSource - i;
        }
    }
    return nOut;
}

FileReader::~FileReader() {
    Close();
}

void FileReader::Close() {
    // A stream given to Open stays the caller's, as Open leaves m_bOwned false; the delete applies
    // only when the flag is set.
    if (m_bOwned && m_pStream != nullptr) {
        delete m_pStream;
    }
    m_pStream = nullptr;
    m_bOwned = false;
    m_colorData.clear();
    m_layers.clear();
    m_header = FileHeader{};
    m_nFileLength = 0;
    m_nChannelDataStart = 0;
    m_nSectionEnd = 0;
}

// A short read counts as failure. m_pStream is not tested here, so callers make sure it is set.
bool FileReader::ReadExact(void* p, uint32_t n) {
    return m_pStream->Read(p, n) == n;
}

bool FileReader::ReadBE32(uint32_t* p) {
    uint8_t b[4];
    if (!ReadExact(b, 4)) {
        return false;
    }
    *p = mglReadBigEndian32(b);
    return true;
}

bool FileReader::ReadBE16(uint16_t* p) {
    uint8_t b[2];
    if (!ReadExact(b, 2)) {
        return false;
    }
    *p = BE16(b);
    return true;
}

// Walks the variable part of a layer record, held in memory: mask, blending ranges, name, tagged
// blocks. off does not pass n, so n - off is the true number of bytes left, and each length is
// compared with it or cut to it before the step. Returns 1 when the mask, the ranges or the name's
// length byte do not fit.
int FileReader::ParseExtra(Record& r, const uint8_t* p, uint32_t n) {
    uint32_t off = 0;
    // Mask data: up to 20 bytes kept.
    if (n - off < 4) {
        return 1;
    }
    const uint32_t nMask = mglReadBigEndian32(p + off);
    off += 4;
    if (nMask > n - off) {
        return 1;
    }
    r.nMaskLength = nMask;
    // Open starts the record as zeros, so a shorter block leaves the missing tail at 0, the
    // default colour at byte 16 included.
    std::memcpy(r.mask, p + off, std::min<uint32_t>(nMask, 20));
    off += nMask;
    // Blending ranges, skipped.
    if (n - off < 4) {
        return 1;
    }
    const uint32_t nRanges = mglReadBigEndian32(p + off);
    off += 4;
    if (nRanges > n - off) {
        return 1;
    }
    off += nRanges;
    // The name, padded with its length byte to a multiple of 4.
    if (n - off < 1) {
        return 1;
    }
    const uint32_t nName = p[off];
    const uint32_t nNameBytes = std::min(nName, n - off - 1);
    SSystem::vslDecodeText(r.strName, 0, p + off + 1, static_cast<int>(nNameBytes));
    // Length byte and name are rounded up together: 3 letters take 4 bytes, 4 or 5 letters take 8.
    // The step is cut at the end of the data.
    off += std::min(n - off, 1 + (nName / 4) * 4 + 3);
    // Additional blocks; later ones override earlier ones.
    while (n - off >= 12) {
        if (mglReadBigEndian32(p + off) != Key("8BIM")) {
            break;
        }
        const uint32_t nKey = mglReadBigEndian32(p + off + 4);
        const uint32_t nLength = mglReadBigEndian32(p + off + 8);
        const uint32_t nStart = off + 12;
        // Clamping keeps the sum from wrapping, and a block that claims too much is read as far as
        // it goes and ends the walk.
        const uint32_t nEnd = nStart + std::min(nLength, n - nStart);
        const uint32_t nAvail = nEnd - nStart;
        const uint8_t* b = p + nStart;
        if (nKey == Key("luni")) {
            if (nAvail >= 4) {
                // The stated count is capped by the bytes there: with 10 available, at most 3
                // units are read. The result replaces the name from the byte string.
                const uint32_t nCount = std::min(mglReadBigEndian32(b), (nAvail - 4) / 2);
                std::vector<char16_t> units(nCount);
                for (uint32_t i = 0; i < nCount; ++i) {
                    units[i] = static_cast<char16_t>(BE16(b + 4 + i * 2));
                }
                r.strName = SSystem::SString(units.data(), static_cast<int>(nCount));
            }
        } else if (nKey == Key("lnsr")) {
            if (nAvail >= 4) {
                const uint32_t nID = mglReadBigEndian32(b);
                if (nID == Key("bgnd")) {
                    r.nSectionType = sectionBackground;
                } else if (nID == Key("lset")) {
                    r.nSectionType = sectionGroupEnd;
                }
            }
        } else if (nKey == Key("lsct")) {
            // A block under 12 bytes has no room for the signature and blend key that mark a group
            // start, so it is taken as a group end.
            if (nLength < 12 || nAvail < 12) {
                r.nSectionType = sectionGroupEnd;
            } else if (mglReadBigEndian32(b + 4) == Key("8BIM")) {
                r.nSectionType = sectionGroupStart;
                r.nSectionBlend = mglReadBigEndian32(b + 8);
            }
        }
        off = nEnd;
    }
    return 0;
}

// Drops the former state through Close, then reads header, colour data, image resources and layer
// records in file order. Section lengths are tested against what remains before they size a buffer
// or a seek. A file without layers still opens, and its merged image can be read.
int FileReader::Open(SSystem::SFileInterface* pStream) {
    Close();
    if (pStream == nullptr) {
        return 1;
    }
    m_pStream = pStream;
    m_nFileLength = pStream->GetLength();
    uint8_t h[26];
    if (!ReadExact(h, 26) || std::memcmp(h, "8BPS", 4) != 0) {
        return 1;
    }
    std::memcpy(m_header.signature, h, 4);
    m_header.nVersion = BE16(h + 4);
    m_header.nChannels = BE16(h + 12);
    m_header.nHeight = mglReadBigEndian32(h + 14);
    m_header.nWidth = mglReadBigEndian32(h + 18);
    m_header.nDepth = BE16(h + 22);
    m_header.nColorMode = BE16(h + 24);

    // Gives 0 instead of a wrapped, huge value when the position is at or past the end.
    auto remaining = [this]() -> uint64_t {
        const uint64_t pos = m_pStream->GetPosition();
        return pos < m_nFileLength ? m_nFileLength - pos : 0;
    };

    // Colour-mode data.
    uint32_t nLength = 0;
    if (!ReadBE32(&nLength) || nLength > remaining()) {
        return 1;
    }
    m_colorData.resize(nLength);
    if (nLength != 0 && !ReadExact(m_colorData.data(), nLength)) {
        return 1;
    }
    // Image resources, skipped.
    if (!ReadBE32(&nLength) || nLength > remaining()) {
        return 1;
    }
    const uint64_t nAfterResources = m_pStream->GetPosition() + nLength;
    if (m_pStream->Seek(static_cast<int64_t>(nAfterResources), SSystem::SFILE_SEEK_BEGIN) !=
        nAfterResources) {
        return 1;
    }
    // Layer-and-mask section.
    if (!ReadBE32(&nLength) || nLength > remaining()) {
        return 1;
    }
    // The merged image data begins at this end, so it is noted even when the section is empty.
    m_nSectionEnd = m_pStream->GetPosition() + nLength;
    if (nLength == 0) {
        m_nChannelDataStart = m_nSectionEnd;
        return 0;
    }
    auto sectionLeft = [this]() -> uint64_t {
        const uint64_t pos = m_pStream->GetPosition();
        return pos < m_nSectionEnd ? m_nSectionEnd - pos : 0;
    };
    uint32_t nInfoLength = 0;
    uint16_t nCount16 = 0;
    if (sectionLeft() < 6 || !ReadBE32(&nInfoLength) || !ReadBE16(&nCount16)) {
        return 1;
    }
    // The stored count may be negative and its magnitude is the number of records: 0xFFFD reads as
    // -3 and gives 3. It is widened first so that -32768 can be negated too.
    int32_t nCount = static_cast<int16_t>(nCount16);
    if (nCount < 0) {
        nCount = -nCount;
    }
    uint64_t nDataTotal = 0;
    std::vector<uint64_t> dataBefore;
    for (int32_t e = 0; e < nCount; ++e) {
        Record r{};
        uint8_t b[18];
        if (sectionLeft() < 18 || !ReadExact(b, 18)) {
            return 1;
        }
        r.top = static_cast<int32_t>(mglReadBigEndian32(b));
        r.left = static_cast<int32_t>(mglReadBigEndian32(b + 4));
        r.bottom = static_cast<int32_t>(mglReadBigEndian32(b + 8));
        r.right = static_cast<int32_t>(mglReadBigEndian32(b + 12));
        r.nChannels = BE16(b + 16);
        // The count indexes the record's channels array in the loop below, so it is bounded before
        // the loop starts.
        if (r.nChannels > kMaxLayerChannels) {
            return 1;
        }
        uint64_t nLayerData = 0;
        for (uint32_t c = 0; c < r.nChannels; ++c) {
            uint8_t t[6];
            if (sectionLeft() < 6 || !ReadExact(t, 6)) {
                return 1;
            }
            r.channels[c].nID = static_cast<int16_t>(BE16(t));
            r.channels[c].nLength = mglReadBigEndian32(t + 2);
            nLayerData += r.channels[c].nLength;
        }
        uint8_t f[16];
        if (sectionLeft() < 16 || !ReadExact(f, 16)) {
            return 1;
        }
        r.nBlendKey = mglReadBigEndian32(f + 4);
        r.nOpacity = f[8];
        r.nClipping = f[9];
        r.nFlags = f[10];
        const uint32_t nExtra = mglReadBigEndian32(f + 12);
        if (nExtra > sectionLeft()) {
            return 1;
        }
        std::vector<uint8_t> extra(nExtra);
        if (nExtra != 0 && !ReadExact(extra.data(), nExtra)) {
            return 1;
        }
        if (nExtra != 0 && ParseExtra(r, extra.data(), nExtra) != 0) {
            return 1;
        }
        // The start of the channel data is known only after the last record, so offsets relative
        // to it are collected first: layers of 100, 50 and 70 bytes note 0, 100 and 150.
        dataBefore.push_back(nDataTotal);
        nDataTotal += nLayerData;
        m_layers.push_back(std::move(r));
    }
    m_nChannelDataStart = m_pStream->GetPosition();
    // Every layer's channel data lies inside the section.
    if (nDataTotal > sectionLeft()) {
        // The records have no data offsets yet, so they are dropped and no layer can be asked for.
        m_layers.clear();
        return 1;
    }
    for (size_t i = 0; i < m_layers.size(); ++i) {
        m_layers[i].nDataOffset = m_nChannelDataStart + dataBefore[i];
    }
    return 0;
}

int FileReader::GetLayerInfo(LayerInfo* pInfo, int32_t iLayer) const {
    if (pInfo == nullptr || iLayer < 0 || static_cast<size_t>(iLayer) >= m_layers.size()) {
        return 1;
    }
    const Record& r = m_layers[static_cast<size_t>(iLayer)];
    pInfo->x = r.left;
    pInfo->y = r.top;
    // Subtracting as unsigned wraps where signed edges could overflow. The size can come out
    // negative, so users test for that.
    pInfo->nWidth =
        static_cast<int32_t>(static_cast<uint32_t>(r.right) - static_cast<uint32_t>(r.left));
    pInfo->nHeight =
        static_cast<int32_t>(static_cast<uint32_t>(r.bottom) - static_cast<uint32_t>(r.top));
    // The mask rectangle is stored as top, left, bottom, right. Without mask data the layer's own
    // rectangle is given, so no pixel of the layer lies outside the mask.
    if (r.nMaskLength != 0) {
        const int32_t mt = static_cast<int32_t>(mglReadBigEndian32(r.mask));
        const int32_t ml = static_cast<int32_t>(mglReadBigEndian32(r.mask + 4));
        const int32_t mb = static_cast<int32_t>(mglReadBigEndian32(r.mask + 8));
        const int32_t mr = static_cast<int32_t>(mglReadBigEndian32(r.mask + 12));
        pInfo->xMask = ml;
        pInfo->yMask = mt;
        pInfo->nMaskWidth =
            static_cast<int32_t>(static_cast<uint32_t>(mr) - static_cast<uint32_t>(ml));
        pInfo->nMaskHeight =
            static_cast<int32_t>(static_cast<uint32_t>(mb) - static_cast<uint32_t>(mt));
    } else {
        pInfo->xMask = pInfo->x;
        pInfo->yMask = pInfo->y;
        pInfo->nMaskWidth = pInfo->nWidth;
        pInfo->nMaskHeight = pInfo->nHeight;
    }
    pInfo->nChannelCount = r.nChannels;
    std::memcpy(pInfo->channels, r.channels, sizeof(r.channels));
    pInfo->nBlendMode = r.nBlendKey;
    pInfo->nTransparency = TransparencyOf(r.nOpacity);
    pInfo->nFlags = r.nFlags;
    pInfo->nMaskDefaultColor = r.mask[16];
    pInfo->nMaskFlags = r.mask[17];
    pInfo->nSectionType = r.nSectionType;
    pInfo->nSectionBlendMode = r.nSectionBlend;
    pInfo->strName = r.strName;
    return 0;
}

// The colour data holds 256 red, then 256 green, then 256 blue bytes; entry i gathers bytes i, 256
// + i and 512 + i under full alpha. Shorter data leaves the image's palette as it is.
void FileReader::ApplyPalette(MGLImageObject* pImage) const {
    if (m_colorData.size() < 768) {
        return;
    }
    uint32_t entries[256];
    for (uint32_t i = 0; i < 256; ++i) {
        entries[i] = 0xFF000000u | (uint32_t{m_colorData[i]} << 16) |
                     (uint32_t{m_colorData[256 + i]} << 8) | m_colorData[512 + i];
    }
    pImage->SetPaletteTable(entries, 256);
}

// Fills pImage with one layer, or with the merged image for index -1. It picks the pixel format,
// loads and checks the channels, then writes them in record order, which matters because later
// extra channels multiply into earlier ones.
int FileReader::ReadLayerImage(MGLImageObject* pImage, int32_t iLayer) {
    if (m_pStream == nullptr || pImage == nullptr) {
        return 1;
    }
    if (iLayer == -1) {
        return ReadMergedImage(pImage);
    }
    if (iLayer < 0 || static_cast<size_t>(iLayer) >= m_layers.size()) {
        return 1;
    }
    const Record& r = m_layers[static_cast<size_t>(iLayer)];
    // The edges are widened to 64 bits, so the true size is tested here and not the wrapped one
    // GetLayerInfo can report.
    const int64_t w = int64_t{r.right} - r.left;
    const int64_t h = int64_t{r.bottom} - r.top;
    if (w < 0 || h < 0 || w > kMaxLayerSide || h > kMaxLayerSide) {
        return 1;
    }
    if (w == 0 || h == 0) {
        // A group marker or an empty layer: no pixels to read.
        pImage->ReleaseBuffer();
        return 0;
    }
    const uint32_t m = r.nChannels;
    const uint16_t nMode = m_header.nColorMode;
    uint32_t nFormat = 0;
    uint32_t nDepth = 0;
    uint32_t nRead = m;
    bool bGrayToColor = false;
    // Outside modes 1 and 2, more than two channels make a 32-bit colour image. Mode 2 reads just
    // the first channel, as palette indices; otherwise one channel makes an 8-bit grey image, and
    // two or more make a 32-bit image whose grey is spread over the colour bytes at the end.
    if (m > 2 && nMode != 1 && nMode != 2) {
        if (m_header.nDepth != 8) {
            return 1;
        }
        nFormat = m == 3 ? MirelGL::formatRGB : 0xC000001u;
        nDepth = 32;
    } else if (m >= 1) {
        if (nMode == 2) {
            nFormat = 0x5000001u;
            nDepth = 8;
            nRead = 1;
        } else if (m == 1) {
            nFormat = MirelGL::formatGray;
            nDepth = 8;
        } else {
            nFormat = 0xC000001u;
            nDepth = 32;
            bGrayToColor = true;
        }
    } else {
        return 1;
    }

    // Every channel read and checked before the image is made.
    LayerInfo info;
    GetLayerInfo(&info, iLayer);
    std::vector<Channel> channels(nRead);
    std::vector<int64_t> rowStart(nRead), colStart(nRead);
    uint64_t nOffset = r.nDataOffset;
    bool bCovered = false;
    for (uint32_t c = 0; c < m; ++c) {
        const uint64_t nThis = nOffset;
        // The offset moves by the stored length, so a channel's start does not depend on how
        // earlier ones are decoded.
        nOffset += r.channels[c].nLength;
        if (c >= nRead) {
            continue;
        }
        Channel& ch = channels[c];
        // Channel -2 is the user mask and has its own rectangle. For a layer from column 10 to 50
        // and a mask at 5 of width 60, colStart is -5, nCols is 45 (up to the layer's right edge)
        // and nRawStride stays 60.
        if (r.channels[c].nID == -2) {
            rowStart[c] = int64_t{info.yMask} - r.top;
            colStart[c] = int64_t{info.xMask} - r.left;
            const int64_t maskRight = int64_t{info.xMask} + info.nMaskWidth;
            ch.nRows = std::max<int64_t>(0, info.nMaskHeight);
            ch.nCols = std::max<int64_t>(0, std::min<int64_t>(maskRight, r.right) - info.xMask);
            ch.nRawStride = std::max<int64_t>(0, info.nMaskWidth);
            if (ch.nRows > kMaxLayerSide || ch.nRawStride > kMaxLayerSide) {
                return 1;
            }
        } else {
            rowStart[c] = 0;
            colStart[c] = 0;
            ch.nRows = h;
            ch.nCols = w;
            ch.nRawStride = w;
        }
        ch.data.resize(r.channels[c].nLength);
        if (m_pStream->Seek(static_cast<int64_t>(nThis), SSystem::SFILE_SEEK_BEGIN) != nThis ||
            (!ch.data.empty() &&
             !ReadExact(ch.data.data(), static_cast<uint32_t>(ch.data.size())))) {
            return 1;
        }
        if (!PrepareChannel(ch, 0)) {
            return 1;
        }
        // A channel whose rows cover the whole layer backs its pixels.
        if (rowStart[c] <= 0 && rowStart[c] + ch.nRows >= h && colStart[c] <= 0 &&
            colStart[c] + ch.nCols >= w) {
            bCovered = true;
        }
    }
    // The pixels made are bounded by the data read for them: a layer that no
    // channel covers (only a user mask smaller than the layer) is refused.
    if (!bCovered) {
        return 1;
    }

    if (pImage->CreateImage(static_cast<int32_t>(w), static_cast<int32_t>(h), nFormat, nDepth, 0, 1,
                            0) != 0) {
        return 1;
    }
    if (nMode == 2) {
        ApplyPalette(pImage);
    }
    MGLImageBufferInfo li{};
    auto* pPixels = static_cast<uint8_t*>(pImage->LockBuffer(&li, MirelGL::lockReadWrite, nullptr));
    if (pPixels == nullptr) {
        return 1;
    }
    std::vector<uint8_t> row;
    bool bFirstExtra = true;
    for (uint32_t c = 0; c < nRead; ++c) {
        const Channel& ch = channels[c];
        const uint16_t nID = static_cast<uint16_t>(r.channels[c].nID);
        // Channels 0, 1 and 2 go to bytes 2, 1 and 0 (red, green, blue), the others to byte 3. In
        // an 8-bit image whatever falls outside the pixel goes to its only byte.
        uint32_t nByte = nID == 0 ? 2 : nID == 1 ? 1 : nID == 2 ? 0 : 3;
        if (nByte * 8 >= nDepth) {
            nByte = 0;
        }
        bool bCopy = true;
        // IDs are compared as unsigned, so -1 and -2 count as above 2. The first such channel sets
        // the byte; a later one, such as a mask after alpha, multiplies into it.
        if (nID > 2) {
            bCopy = bFirstExtra;
            bFirstExtra = false;
        }
        row.resize(static_cast<size_t>(ch.nCols));
        // Mask rows above the layer are skipped: a rowStart of -3 begins with row 3, which lands
        // on y = 0.
        const int64_t first = std::max<int64_t>(0, -rowStart[c]);
        for (int64_t rr = first; rr < ch.nRows; ++rr) {
            const int64_t y = rowStart[c] + rr;
            if (y >= h) {
                break;
            }
            if (ch.nCols == 0) {
                break;
            }
            DecodeRow(ch, rr, row.data(), 0);
            PutRow(pPixels + y * li.pitchLine, li.pitchPixel, li.width, colStart[c], row.data(),
                   ch.nCols, nByte, bCopy);
        }
        // With a default colour of 0, the layer is invisible outside its mask rectangle, so alpha
        // there is cleared. Other defaults leave it as it is. This runs after the mask rows, which
        // touch only the inside.
        if (r.channels[c].nID == -2 && info.nMaskDefaultColor == 0) {
            const int64_t x0 = info.xMask - int64_t{r.left};
            const int64_t y0 = info.yMask - int64_t{r.top};
            const int64_t x1 = x0 + std::max(0, info.nMaskWidth);
            const int64_t y1 = y0 + std::max(0, info.nMaskHeight);
            uint32_t nAlpha = 3;
            if (nAlpha * 8 >= nDepth) {
                nAlpha = 0;
            }
            for (int64_t y = 0; y < h; ++y) {
                for (int64_t x = 0; x < w; ++x) {
                    if (x < x0 || x >= x1 || y < y0 || y >= y1) {
                        pPixels[y * li.pitchLine + x * li.pitchPixel + nAlpha] = 0;
                    }
                }
            }
        }
    }
    // The grey of channel 0 went to byte 2, so it is copied from there to the other two colour
    // bytes; byte 3 keeps the extra channel.
    if (bGrayToColor) {
        for (int64_t y = 0; y < h; ++y) {
            uint8_t* p = pPixels + y * li.pitchLine;
            for (int64_t x = 0; x < w; ++x, p += li.pitchPixel) {
                p[0] = p[2];
                p[1] = p[2];
            }
        }
    }
    pImage->UnlockBuffer(MirelGL::lockReadWrite);
    return 0;
}

// Reads the flattened picture stored after the layer section, plane by plane. Fewer than three
// channels, or mode 1 or 2, give an 8-bit image, the rest a 32-bit one. The sizes are checked
// against the bytes left in the file before the image is made.
int FileReader::ReadMergedImage(MGLImageObject* pImage) {
    if (m_pStream == nullptr || pImage == nullptr) {
        return 1;
    }
    const uint32_t c = m_header.nChannels;
    const uint16_t nMode = m_header.nColorMode;
    uint32_t nFormat = 0;
    uint32_t nDepth = 0;
    if (c < 3 || nMode == 1 || nMode == 2) {
        if (c == 0) {
            return 1;
        }
        nFormat = nMode == 2 ? 0x5000001u : MirelGL::formatGray;
        nDepth = 8;
    } else {
        if (m_header.nDepth != 8) {
            return 1;
        }
        nFormat = c == 3 ? MirelGL::formatRGB : MirelGL::formatARGB;
        nDepth = 32;
    }
    const int64_t w = m_header.nWidth;
    const int64_t h = m_header.nHeight;
    if (w <= 0 || h <= 0 || w > kMaxLayerSide || h > kMaxLayerSide) {
        return 1;
    }
    const uint32_t nRead = nMode == 2 ? 1 : c;
    if (m_pStream->Seek(static_cast<int64_t>(m_nSectionEnd), SSystem::SFILE_SEEK_BEGIN) !=
        m_nSectionEnd) {
        return 1;
    }
    // The rest of the file holds the merged data, bounded by the file before
    // anything is allocated: raw rows are read one at a time, PackBits data
    // whole.
    const uint64_t nRest = m_nFileLength > m_nSectionEnd ? m_nFileLength - m_nSectionEnd : 0;
    uint16_t nCompression = 0;
    // Read sizes and row offsets below are 32-bit, which sets the upper limit.
    if (nRest < 2 || nRest > 0xFFFFFFFFu || !ReadBE16(&nCompression)) {
        return 1;
    }
    const uint64_t nBody = nRest - 2;
    std::unique_ptr<uint8_t[]> data;
    std::vector<uint32_t> rowOffsets;
    std::vector<uint16_t> rowBytes;
    // The table of row counts covers all c channels even when only nRead of them are decoded;
    // sized by nRead, it would put the first row's data in the wrong place.
    const uint64_t nRows = static_cast<uint64_t>(h) * c;
    if (nCompression == 0) {
        if (static_cast<uint64_t>(h) * static_cast<uint64_t>(w) * nRead > nBody) {
            return 1;
        }
    } else if (nCompression == 1) {
        if (nRows * 2 > nBody) {
            return 1;
        }
        // Not zero-filled first: every byte is read over.
        data.reset(new uint8_t[static_cast<size_t>(nBody)]);
        if (!ReadExact(data.get(), static_cast<uint32_t>(nBody))) {
            return 1;
        }
        rowOffsets.resize(nRows);
        rowBytes.resize(nRows);
        uint64_t nSum = 0;
        const uint64_t nStart = nRows * 2;
        for (uint64_t i = 0; i < nRows; ++i) {
            rowBytes[i] = BE16(data.get() + i * 2);
            rowOffsets[i] = static_cast<uint32_t>(nStart + nSum);
            nSum += rowBytes[i];
        }
        // The sum over all channels has to end inside the data and be large enough to fill the
        // rows that are decoded.
        if (nStart + nSum > nBody ||
            nSum < static_cast<uint64_t>(h) * nRead * LeastPackBitsRow(w)) {
            return 1;
        }
    } else {
        return 1;
    }

    if (pImage->CreateImage(static_cast<int32_t>(w), static_cast<int32_t>(h), nFormat, nDepth, 0, 1,
                            0) != 0) {
        return 1;
    }
    if (nMode == 2) {
        ApplyPalette(pImage);
    }
    MGLImageBufferInfo li{};
    auto* pPixels = static_cast<uint8_t*>(pImage->LockBuffer(&li, MirelGL::lockReadWrite, nullptr));
    if (pPixels == nullptr) {
        return 1;
    }
    std::vector<uint8_t> row(static_cast<size_t>(w));
    for (uint32_t j = 0; j < nRead; ++j) {
        // Planes 0, 1 and 2 go to bytes 2, 1 and 0, later ones to byte 3. Plane 3 is copied and
        // further ones multiply into it; in an 8-bit image this already starts with plane 1.
        uint32_t nByte = nDepth == 32 ? (j <= 2 ? 2 - j : 3) : 0;
        const bool bCopy = nDepth == 32 ? j <= 3 : j == 0;
        for (int64_t y = 0; y < h; ++y) {
            // Raw rows come straight from the stream, which stands just behind the compression
            // word, so the loops must keep the file's order: plane by plane, top to bottom.
            if (nCompression == 0) {
                if (!ReadExact(row.data(), static_cast<uint32_t>(w))) {
                    // This exit is taken with the buffer locked, so it unlocks first; the image
                    // keeps the rows written so far.
                    pImage->UnlockBuffer(MirelGL::lockReadWrite);
                    return 1;
                }
            } else {
                // The row table runs through the planes one after another: at a height of 100, row
                // 5 of plane 2 is entry 205.
                const uint64_t k = j * static_cast<uint64_t>(h) + static_cast<uint64_t>(y);
                const uint32_t nDone = DecodePackBitsRow(row.data(), static_cast<uint32_t>(w),
                                                         data.get() + rowOffsets[k], rowBytes[k]);
                // A short row ends in zeros.
                std::memset(row.data() + nDone, 0, static_cast<size_t>(w) - nDone);
            }
            PutRow(pPixels + y * li.pitchLine, li.pitchPixel, li.width, 0, row.data(), w, nByte,
                   bCopy);
        }
    }
    pImage->UnlockBuffer(MirelGL::lockReadWrite);
    return 0;
}

}  // namespace PSD
