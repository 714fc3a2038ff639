// The test-support writer of the engine's movie files: the chunk file with its
// header records, lossy frames and UXA sound packets, from raw BGRA frames and
// raw PCM. Not an installed tool. Each encoder keeps the decoder's
// reconstruction, computed through the same kernels, so a test can hold the
// decoder to it bit for bit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/codec/codec_test_support.h"
#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/codec/mgl_orvix_coder.h"
#include "common/media/movie/mgl_media_file.h"
#include "common/media/movie/mgl_sound_decoder.h"

namespace MovieWriter {

using Bytes = std::vector<uint8_t>;

// ------------------------------------------------------------------ sound

struct SoundOptions {
    // Degree codes of the blocks in turn (independent channels: channel c
    // starts c codes further); codes that would make a sub-block smaller
    // than 64 samples are lowered.
    std::vector<uint8_t> degreeCodes = {0};
    // Quantisation step of the coefficients (in output sample units).
    float fStep = 8.0f;
    // The 6 weight fields (0 to 31, 15 = flat) and the two top bits.
    uint32_t nWeightFields[6] = {15, 15, 15, 15, 15, 15};
    uint32_t nWeightTop = 0;
    // Joint stereo: the rotation code of opening and closing sub-blocks
    // (2 bits) and of middle sub-blocks (4 bits).
    uint8_t nEdgeRotation = 0;
    uint8_t nMiddleRotation = 0;
};

class SoundEncoder {
public:
    SoundEncoder(const Orvix::MGL_SOUND_INFO& info, const SoundOptions& options);
    ~SoundEncoder();

    // Codes one packet of s samples per channel (interleaved; 16-bit, or
    // unsigned 8-bit for the lossless kind at 8 bits). The decoder's output
    // for the packet goes to *pReconstruction (as many bytes as the input).
    Bytes EncodePacket(const void* pSamples, uint32_t s, bool bKey, Bytes* pReconstruction);

private:
    struct SubBlock {
        int nKind;  // 0 opening, 1 middle, 2 closing
        uint32_t nDegree;
        uint32_t nBlock;  // the block whose side information holds its entry
        Orvix::MGLSoundDecoder::SIDE_ENTRY entry;
    };
    Bytes EncodeLossless(const void* pSamples, uint32_t s, bool bKey, Bytes* pReconstruction);
    Bytes EncodeTransform(const int16_t* pSamples, uint32_t s, bool bKey, Bytes* pReconstruction);
    std::vector<SubBlock> Schedule(const std::vector<uint8_t>& codes) const;
    void BeginPacket(bool bKey);
    Bytes EndPacket();

    Orvix::MGL_SOUND_INFO m_info;
    SoundOptions m_options;
    std::unique_ptr<codec_test::MemoryOutput> m_out;
    Orvix::MGLEncodeBitStream m_bits;
    std::unique_ptr<codec_test::HuffmanEncoder> m_huffman;
    Orvix::MGLOrvixEncodeContext m_orvix;
    bool m_bOrvixPrepared = false;
};

// ------------------------------------------------------------------ frames

enum class FrameKind {
    Key,            // no prediction
    Forward,        // predicted from the earlier reference
    Bidirectional,  // from the earlier and the later reference
};

struct FrameOptions {
    FrameKind kind = FrameKind::Key;
    bool bModes = true;               // write macro-block modes and vectors
    bool bFilter = false;             // ask for the filtered copy
    bool bForceDct = false;           // byte 2: decode with transformation 1
    int32_t nSearch = 1;              // motion search range in half pixels (0: zero motion)
    int8_t nScale[2] = {0, 0};        // scale bytes (plane 0 and alpha, colour)
    uint8_t nQuantBase[2] = {9, 11};  // table k holds base + k / 4
    // When not empty: the modes and absolute vectors (4 per macro block)
    // instead of the search.
    std::vector<uint8_t> forcedModes;
    std::vector<int8_t> forcedVectors;
};

// Codes lossy frames of one movie (transformation 1 or 5, either sampling,
// 1, 3 or 4 planes) from top-down BGRA pictures of the movie's size, and
// keeps each frame's reconstruction: the BGRA picture the decoder gives in a
// 32-bit destination of the movie's size (alpha 255 without an alpha plane).
class FrameEncoder {
public:
    explicit FrameEncoder(const Orvix::MGL_IMAGE_INFO& info);

    // References are earlier reconstructions (top-down BGRA); a forward frame
    // needs the earlier one, a bidirectional frame both.
    Bytes EncodeFrame(const uint8_t* pSource, const FrameOptions& options, const uint8_t* pEarlier,
                      const uint8_t* pLater, Bytes* pReconstruction);

    // The prediction of the macro block at (x, y) with a mode and vectors
    // (earlier dx, dy, later dx, dy in half pixels), as the decoder forms it.
    void Predict(int32_t x, int32_t y, uint8_t nMode, const int8_t* pVector,
                 const uint8_t* pEarlier, const uint8_t* pLater, uint8_t* pOut) const;

private:
    Orvix::MGL_IMAGE_INFO m_info;
    uint32_t m_nWidth, m_nHeight, m_nPlanes, m_nBlocks;
};

// ------------------------------------------------------------------ lossless frames

struct LosslessOptions {
    // The operation byte of each block in turn (cycled over the blocks, row
    // by row). Architecture -1 codes the low 4 bits, and the decoder reads
    // them with 0xC0 set; pictures of fewer than 3 planes take the fixed
    // operation (0xC0 grey, 0 otherwise) whatever is given here.
    std::vector<uint8_t> operations = {0xC5};
    bool bTable = false;      // code the operation table ahead (byte 2 bit 0x01)
    uint8_t nHeader0 = 8;     // header byte 0: 1, 8 or 16 (byte 3 follows from it)
    bool bRawHeader = false;  // write nHeader[] as given instead
    uint8_t nHeader[4] = {8, 0, 0, 8};
};

// Codes lossless frames (transformation 0x03020000) of one movie: the
// record's architecture, version, planes and block size exponent. The source
// is top-down, the picture's planes bytes per pixel (P0 first), width by
// |height|; a difference frame codes the bytes to add to its reference.
class LosslessEncoder {
public:
    explicit LosslessEncoder(const Orvix::MGL_IMAGE_INFO& info);

    Bytes EncodeFrame(const uint8_t* pSource, const LosslessOptions& options);

    // The operation byte that the decoder applies for a requested one.
    uint8_t EffectiveOperation(uint8_t nRequested) const;
    uint32_t GetPlanes() const { return m_nPlanes; }

private:
    // Read bytes of one block from its planar target, updating the carries.
    void CodeBlock(const std::vector<uint8_t>& target, uint8_t nOperation, uint8_t* pLeft,
                   uint8_t* pUpper, uint8_t* pOut) const;

    Orvix::MGL_IMAGE_INFO m_info;
    uint32_t m_nWidth, m_nHeight, m_nPlanes, m_nEdge;
};

// ------------------------------------------------------------------ files

// One record of the stream, in file order.
struct StreamRecord {
    std::string tag;  // "ImageFrm", "DiffeFrm", "SoundStm", ...
    Bytes body;       // for "SoundStm", the 8-byte header first
};

struct MovieFile {
    Orvix::MGL_MEDIA_FILE_HEADER header{0x00020100, 0, 1, 0, 0};
    bool bImage = false;
    Orvix::MGL_IMAGE_INFO image{};
    bool bSound = false;
    Orvix::MGL_SOUND_INFO sound{};
    Bytes preview;      // written when not empty (68 bytes)
    Bytes copyright;    // written when not empty
    Bytes description;  // written when not empty
    std::vector<uint64_t> sequence;
    std::vector<StreamRecord> records;
};

// The whole file: the chunk file's header, "Header  " with every record
// given, "Stream  " with the records.
Bytes WriteMovieFile(const MovieFile& movie);

// A sound record: the packet descriptor, then the packet body.
StreamRecord SoundRecord(const Bytes& body, uint32_t nSamples, bool bKey);

}  // namespace MovieWriter
