// The movie frame decoder: one picture frame of a movie into an image
// buffer. Lossy frames (transformations 1 and 5) are grids of 16 by 16 macro
// blocks of quantised 8 by 8 cosine-transform blocks (with a lapped step for
// transformation 5), optionally predicted from one or two earlier frames with
// half-pixel motion, converted from luma and colour differences to 32-bit
// pixels, and optionally smoothed into a second image. The arithmetic is the
// codec kernels'; rows of transformation-1 frames run in parallel.
//
// Lossless frames (transformation 0x03020000) are grids of square blocks of
// 2^n by 2^n pixels, each coded as bytes of every plane in one of four scan
// orders, combined across planes and rebuilt by horizontal and vertical
// running sums from the neighbouring blocks (the codec kernels' block
// restoration), then stored straight into the destination or added to it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/codec/mgl_gamma_decode.h"
#include "common/base/codec/mgl_orvix_coder.h"
#include "common/base/codec/orvix_huffman_tree.h"
#include "common/base/vsl_object.h"
#include "common/image/mgl_image_buffer.h"
#include "common/media/movie/mgl_media_file.h"
#include "platform/core/qgx_export.h"

struct VSLBlockContext;
namespace SSystem {
class SParallelProcedure;
}

namespace Orvix {

using MirelGL::MGLImageBufferInfo;

// Decode flags of DecodeFrame.
enum : uint32_t {
    MGL_DECODE_TOP_DOWN = 0x0001,      // the destination's rows run top-down
    MGL_DECODE_DIFFERENCE = 0x0002,    // add to the prediction instead of replacing
    MGL_DECODE_NO_FILTER = 0x0400,     // never write the filtered copy
    MGL_DECODE_FORCE_FILTER = 0x0800,  // write it even when the frame does not ask
    MGL_DECODE_REDUCED = 0x1000,       // lossless frames: one pixel per block
};

// Transformations of the image information record.
enum : uint32_t {
    MGL_IMAGE_DCT = 1,
    MGL_IMAGE_LAPPED = 5,
    MGL_IMAGE_LOSSLESS = 0x03020000,
};

// The area just finished, given to OnDecodeProgress.
struct MGL_DECODE_PROGRESS {
    int32_t x, y, width, height;
};

// A store routine: nLines lines of nWidth finished 32-bit pixels (B, G, R, A)
// into the destination in its own pixel form.
using PFN_MGL_FRAME_STORE = void (*)(uint8_t* pDest, intptr_t nDestStride, const uint8_t* pSource,
                                     intptr_t nSourceStride, uint32_t nWidth, uint32_t nLines);

// A lossless store routine: nLines lines of nWidth pixels of a rebuilt block
// into the destination in its own pixel form. The block holds its planes one
// after another, each nEdge lines of nEdge bytes; a picture of fewer than
// four planes reads zeros for the missing ones.
using PFN_MGL_LOSSLESS_STORE = void (*)(uint8_t* pDest, intptr_t nDestStride, const uint8_t* pBlock,
                                        uint32_t nEdge, uint32_t nWidth, uint32_t nLines);

class QGX_EXPORT MGLImageDecoder : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLImageDecoder)
public:
    // Width and height of the pictures the decoder accepts.
    static constexpr uint32_t kMaxSide = 16384;
    // The largest block size exponent of lossless frames (256 by 256 blocks).
    static constexpr uint32_t kMaxBlockExponent = 8;
    // The versions of the image information record that lossless frames
    // accept: the first reads architecture -1 only.
    static constexpr uint32_t kLosslessVersion1 = 0x00020100;
    static constexpr uint32_t kLosslessVersion2 = 0x00020200;

    MGLImageDecoder();
    ~MGLImageDecoder() override;
    MGLImageDecoder(const MGLImageDecoder&) = delete;
    MGLImageDecoder& operator=(const MGLImageDecoder&) = delete;

    // Copies the record and prepares every buffer: 0, or 1 for an
    // unsupported record or a failed allocation.
    virtual int Initialize(const MGL_IMAGE_INFO& info);
    // Frees every buffer; the decoder may be set up again.
    virtual void Uninitialize();
    // Decodes one frame from the bit reader into the destination: 0, or
    // non-zero (1 for a bad frame or destination, else the progress result).
    virtual int DecodeFrame(const MGLImageBufferInfo* pDest, uint8_t* pPixels,
                            MGLDecodeBitStream* pBits, uint32_t nFlags);
    // Called after each finished band of a single-threaded frame; non-zero
    // stops the frame with that value.
    virtual int OnDecodeProgress(const MGL_DECODE_PROGRESS& progress);
    // The store routine of lossless blocks for a destination of the format
    // word and depth (MGL_DECODE_DIFFERENCE in the flags: added), or null.
    virtual PFN_MGL_LOSSLESS_STORE SelectLosslessStore(uint32_t nFormat, uint32_t nDepth,
                                                       uint32_t nFlags);
    // The routine that stores finished pixels into a destination of the
    // format and depth, or null.
    virtual PFN_MGL_FRAME_STORE SelectLossyStore(uint32_t nFormat, uint32_t nDepth,
                                                 uint32_t nFlags);

    // The earlier and later reference frames (a null description: absent).
    // The prediction reads 32-bit references only.
    void SetReferenceFrames(const MGLImageBufferInfo* pEarlier, const uint8_t* pEarlierPixels,
                            const MGLImageBufferInfo* pLater, const uint8_t* pLaterPixels);

    // The filter output, set by the caller before DecodeFrame; cleared when
    // the frame does not write the filtered copy.
    const MGLImageBufferInfo* m_pFilterInfo = nullptr;
    uint8_t* m_pFilterPixels = nullptr;

    const MGL_IMAGE_INFO& GetInfo() const { return m_info; }
    uint32_t GetWorkerCount() const { return uint32_t(m_workers.size()); }
    // Lossless frames: the block edge, and the block columns and rows.
    uint32_t GetBlockEdge() const { return m_nEdge; }
    uint32_t GetBlockColumns() const { return m_nBlockColumns; }
    uint32_t GetBlockRows() const { return m_nBlockRows; }
    // The read position of scan order k's byte i in the block (planes one
    // after another, each E lines of E bytes).
    const uint32_t* GetScanTable(uint32_t k) const { return m_scanTables[k & 3].data(); }

    struct Worker;
    struct Reference {
        bool bPresent = false;
        MGLImageBufferInfo info{};
        const uint8_t* pPixels = nullptr;
        // As the prediction reads it (walked like the destination).
        const uint8_t* pStart = nullptr;
        intptr_t nStride = 0;
        bool bSwap = false;
    };
    struct Source {
        int32_t x[2], y[2];
        uint8_t nHalf[2];
        bool bUse[2];
    };
    class DecodeLossyLineProc;
    class DecodeLappedLineProc;

private:
    int InitializeLossless(const MGL_IMAGE_INFO& info);
    int DecodeLossless(const MGLImageBufferInfo* pDest, uint8_t* pPixels, MGLDecodeBitStream* pBits,
                       uint32_t nFlags);
    bool CopyLosslessReference(const MGLImageBufferInfo& dest, uint8_t* pOutput,
                               intptr_t nOutputStride, uint32_t nLines, uint32_t nWidth);
    bool Geometry(uint32_t nTransformation);
    intptr_t DecodeRow(Worker& w, uint32_t nRow);
    // Transformation 5: the parts of a macro-block row into pRow, macro block
    // by macro block (bits 1 dequantisation, 2 the lapped step, which carries
    // its stores from block to block and row to row, 4 the inverse
    // transform); the inverse transform of a row's blocks; and the band one
    // macro-block row up from the rows above and below it.
    void LappedStepRow(Worker& w, uint32_t nRow, int16_t* pRow, uint32_t nParts);
    void TransformLappedRow(int16_t* pRow);
    void LappedBand(Worker& w, uint32_t nBand, const int16_t* pUpper, const int16_t* pLower);
    // A key frame's interleaved band converted and stored.
    void FinishBand(Worker& w, uint32_t nRow, const uint8_t* pMacroblocks);
    // How one band of macro blocks reaches the destination: added to the
    // prediction (difference frames), converted straight into an opaque
    // 32-bit destination, or interleaved and finished by FinishBand.
    struct BandOutput {
        uint32_t nRow = 0;
        uint32_t nPack = 0;
        bool bFused = false;
        bool bDifference = false;
        // Difference frames: each macro block predicted, added and stored on
        // its own (no reference shares the destination's memory).
        bool bPerBlock = false;
        uint8_t* pBand = nullptr;
        uint32_t nLines = 0;
        intptr_t nBandStride = 0;
    };
    BandOutput BeginBand(Worker& w, uint32_t nRow, uint32_t nMacroblocks);
    // bNoDifference: the macro block's blocks are known to hold only zeros
    // (no coefficient of its was non-zero), so a difference adds nothing.
    void PutMacroblock(VSLBlockContext& ctx, Worker& w, const BandOutput& band, uint32_t nColumn,
                       bool bNoDifference = false);
    void EndBand(Worker& w, const BandOutput& band);
    void PredictBand(uint32_t nRow, uint8_t* pPixels, intptr_t nStride);
    // Asks for the lines PredictBlock reads and writes ahead of their use.
    void PrefetchBlock(const Source& s, uint8_t* pOut, intptr_t nStride) const;
    // bOpaque: every pixel's fourth byte set to 255.
    void PredictBlock(const Source& s, uint8_t* pOut, intptr_t nStride, bool bOpaque);
    void ComputeSources();
    void WriteFilteredCopy();
    // Runs a frame's rows on up to nThreads of the workers.
    void RunRows(SSystem::SParallelProcedure& proc, uint32_t nThreads);
    bool PrepareReference(Reference& r) const;

    MGL_IMAGE_INFO m_info{};
    bool m_bReady = false;
    uint32_t m_nPlanes = 0;
    uint32_t m_nBlocks = 0;  // blocks per macro block
    uint32_t m_nWidth = 0, m_nHeight = 0;
    uint32_t m_nTransform = 0;  // in force for the current frame
    uint32_t m_nColumns = 0, m_nRows = 0;
    uint8_t m_quant[2][64] = {};
    uint8_t m_zigzag[64] = {};
    std::vector<int8_t> m_scales;
    std::vector<uint8_t> m_modes;
    std::vector<int8_t> m_vectors;
    std::vector<Source> m_sources;
    uint32_t m_nDestColumns = 0, m_nDestRows = 0;
    // Transformation 5: the vertical stores (per macro-block column, plane,
    // block column; each worker keeps the horizontal store of its row), and
    // the blocks of the macro-block rows in flight (two on one thread, more when
    // rows are finished in parallel).
    std::vector<int16_t> m_verticalStore;
    std::vector<std::vector<int16_t>> m_lappedRows;
    std::vector<std::unique_ptr<Worker>> m_workers;
    // Rows on several threads: the non-zero coefficients of the rows read
    // ahead (as Worker::nonZero holds them), a slot per row in flight, and
    // their counts.
    std::vector<std::unique_ptr<uint32_t[]>> m_rowEntries;
    std::vector<uint32_t> m_rowEntryCounts;
    OrvixHuffmanTree m_tree{};
    MGLHuffmanDecodeContext m_huffman;
    MGLGammaDecodeContext m_gamma;
    Reference m_references[2];
    std::vector<uint8_t> m_snapshot;  // the destination as the earlier reference
    Reference m_earlier, m_later;     // in force for the frame
    // The current frame's output.
    uint8_t* m_pOutput = nullptr;
    intptr_t m_nOutputStride = 0;
    uint32_t m_nOutputFlags = 0;
    PFN_MGL_FRAME_STORE m_pfnStore = nullptr;
    // Key frames go from the blocks straight into the destination: its
    // pixels are 32-bit, in the macro blocks' order and opaque, which the
    // conversion gives (alpha 255 without an alpha plane).
    bool m_bDirectStore = false;
    // Difference frames whose references lie apart from the destination go
    // macro block by macro block; m_nOutputPixelBytes steps across a band.
    bool m_bPredictPerBlock = false;
    uint32_t m_nOutputPixelBytes = 4;
    bool FusedKeyFrame() const {
        return m_bDirectStore && (m_nOutputFlags & MGL_DECODE_DIFFERENCE) == 0;
    }
    const MGLImageBufferInfo* m_pDest = nullptr;
    uint8_t* m_pDestPixels = nullptr;
    bool m_bFailed = false;
    // Lossless frames: the block edge E and the block grid; the left-column
    // buffer (planes x E), the upper-line buffer (columns x planes x E), the
    // block and read buffers (four planes of E x E, unused planes zero), the
    // operation table and the four scan tables.
    uint32_t m_nEdge = 0;
    uint32_t m_nBlockColumns = 0, m_nBlockRows = 0;
    uint32_t m_nBlockBytes = 0;  // planes x E x E
    std::vector<uint8_t> m_leftColumn;
    std::vector<uint8_t> m_upperLine;
    std::vector<uint8_t> m_block;
    std::vector<uint8_t> m_read;
    std::vector<uint8_t> m_operations;
    std::vector<uint32_t> m_scanTables[4];
    std::unique_ptr<OrvixProbabilityModel> m_pModel;
    MGLOrvixDecodeContext m_orvix;
};

}  // namespace Orvix
