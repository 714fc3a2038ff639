// The inner loops of the older picture decoder: lossless block restoration
// (scattered samples, colour-plane differencing, differential rows and
// columns), the lossy path (dequantisation, the 8-by-8 inverse cosine
// transform and the lapped-transform stage), block stores, sample packing,
// macroblock interleaving and the luma/colour-difference to BGRA conversion.
// Variants are chosen by the processor-type word where they differ: the
// transforms run in integer arithmetic with MMX and in floating point without;
// the dequantiser keeps 16-bit products with MMX; the half-resolution
// interleave interpolates colour with SSE.
#pragma once

#include <cstdint>

#include "platform/core/qgx_export.h"

// Flags of vslRestoreBlock.
enum : uint32_t {
    VSL_RESTORE_PLANE_OPERATION_MASK = 0x0F,
    VSL_RESTORE_SCAN_ORDER_SHIFT = 4,
    VSL_RESTORE_SCAN_ORDER_MASK = 0x30,
    VSL_RESTORE_DIFFERENTIAL_ROWS = 0x40,
    VSL_RESTORE_DIFFERENTIAL_COLUMNS = 0x80,
    // The largest block edge of vslRestoreBlock (edges are powers of two).
    VSL_RESTORE_MAX_BLOCK_WIDTH = 256,
};

// Sampling words and context flags of the lossy path.
enum : uint32_t {
    VSL_SAMPLING_FULL_COLOR = 0x40404,
    VSL_SAMPLING_HALF_COLOR = 0x40101,
    VSL_CODEC_LOW_FREQUENCY = 0x100,  // only the top-left 4 by 4 coefficients are non-zero
    // The movie frame decoder's variants, whatever the processor-type word:
    // the integer transforms and the clamped conversion (vslInverseDCT8x8,
    // vslConvertYUVToRGB flags) ...
    VSL_CODEC_INTEGER_TRANSFORM = 0x200,
    // ... colour samples repeated 2 by 2 (vslInterleaveMacroblock flags) ...
    VSL_CODEC_REPEAT_COLOR = 0x400,
    // ... and the folded table expansion (context flags of
    // vslDequantizeMacroblock): Q = (T + 1) << h, tripled for an odd code,
    // the 16-bit product shifted right by the odd bit (by -h plus the odd bit
    // when h < 0).
    VSL_CODEC_FOLDED_SCALE = 0x800,
};

// Flags of vslInterleaveMacroblock and vslConvertYUVToRGB.
enum : uint32_t {
    VSL_CODEC_SIGNED_SAMPLES = 0x2,
};

// The block context: owned by the decoder; the kernels read it and write
// only the buffers it points to.
struct VSLBlockContext {
    // Lossless blocks.
    uint32_t nBlockWidth;            // W: a power of two, 1 to 256
    uint32_t nPlaneSize;             // P = W * W
    uint32_t nSampleCount;           // N, at most planes * P
    uint32_t nPlanes;                // 3, or 4 with alpha
    const uint32_t* pScanOrders[4];  // N destination offsets each, below planes * P
    const uint8_t* pSamples;         // N scattered samples
    uint8_t* pBlock;                 // planes * P bytes, planes one after another
    uint8_t* pCarryColumn;           // planes * W bytes: last sample of each row to the left

    // Lossy macroblocks.
    uint32_t nBlocksPerMacroblock;  // 6, 10 (with alpha); 12, 16 at full colour resolution;
                                    // 4 for a single plane
    uint32_t nSampling;             // VSL_SAMPLING_*
    uint32_t nDCPrediction;         // non-zero: the DC prediction is on
    uint32_t nFlags;                // VSL_CODEC_LOW_FREQUENCY
    uint8_t quantTables[2][64];     // luma, colour
    uint16_t expandedTables[2][64];
    uint8_t zigzag[64];    // destination index of each coefficient
    int16_t* pBlocks[16];  // 64 coefficients each, in macroblock order

    // Lapped stage: storage of the block to the left, 64 values per block row
    // of every plane of the macroblock (luma, colour, alpha).
    int16_t* pLeftStorage;

    // Interleaved macroblocks: 16 rows of 16 four-byte pixels (1024 bytes)
    // each, nMacroblocksPerRow to a row of macroblocks.
    uint8_t* pMacroblocks;
    uint32_t nMacroblocksPerRow;
    uint32_t nMacroblockRows;

    // The picture that vslConvertYUVToRGB writes.
    uint8_t* pPicture;
    int32_t nPictureStride;
    int32_t nPictureWidth;          // pixels
    int32_t nPictureHeight;         // rows
    int32_t nPictureBytesPerPixel;  // 3 or 4
};

using PFN_VSL_COLOR_PLANE_OPERATION = void (*)(VSLBlockContext* pContext);
// Writes an 8-by-8 block at (nColumn * 8, nRow * 8) pixels (16 for the
// enlarged forms).
using PFN_VSL_STORE_BLOCK = void (*)(const uint8_t* pSource, uint8_t* pBase, int32_t nColumn,
                                     int32_t nRow, int32_t nPixelStep, int32_t nLineStep);

// First members of the kinds in vslStoreBlock8x8 (the bytes, groups and
// enlarged groups kinds have a second, identical member after the first).
enum : int32_t {
    VSL_STORE_BYTES = 0,
    VSL_STORE_GROUPS = 2,
    VSL_STORE_ENLARGED_BYTES = 4,
    VSL_STORE_ENLARGED_GROUPS = 5,
};

extern "C" {

// Adds planes into each other byte by byte, indexed by the operation code.
QGX_EXPORT extern const PFN_VSL_COLOR_PLANE_OPERATION vslColorPlaneOperation[16];

// Restores one block in place; 0, or 3 for a context whose sizes or scan
// orders do not fit (nothing is written then).
QGX_EXPORT int32_t vslRestoreBlock(VSLBlockContext* pContext, uint32_t nFlags, uint32_t nRows,
                                   uint8_t* pCarryRows);

// Expands the tables (VSL_CODEC_FOLDED_SCALE in the context's flags: the
// folded form), predicts DC values, de-interleaves, dequantises and
// places the coefficients of every block of a macroblock; 0, or 3 for a
// block count that does not fit the sampling word or a zigzag index above 63.
QGX_EXPORT int32_t vslDequantizeMacroblock(VSLBlockContext* pContext, const int8_t* pQuantized,
                                           int32_t nLumaScale, int32_t nColorScale);
// vslDequantizeMacroblock from the non-zero coefficients only, in order: each
// entry is a coefficient's place (bits 8 and up, less nBase: below 64 times
// the block count) and its value (low 8 bits), as
// MGLHuffmanDecodeContext::ReadNonZero gives them. The same blocks and
// result; 3 also for a place out of range (nothing is written then).
QGX_EXPORT int32_t vslDequantizeMacroblockSparse(VSLBlockContext* pContext,
                                                 const uint32_t* pEntries, uint32_t nEntries,
                                                 uint32_t nBase, int32_t nLumaScale,
                                                 int32_t nColorScale);

// vslDequantizeMacroblockSparse and then, whatever it gives, vslInverseDCT8x8
// with nTransformFlags on each of the context's first nBlocksPerMacroblock
// blocks (at most 16) that is not null: the same blocks and result, in one
// pass where it can, and blocks that hold a DC value alone skip the
// transform. The expanded tables of the context may be left as they were.
QGX_EXPORT int32_t vslDequantizeTransformSparse(VSLBlockContext* pContext, const uint32_t* pEntries,
                                                uint32_t nEntries, uint32_t nBase,
                                                int32_t nLumaScale, int32_t nColorScale,
                                                uint32_t nTransformFlags);

// Inverse transform in place, output scaled by 1/4; with
// VSL_CODEC_LOW_FREQUENCY only rows and columns 0-3 take part; with
// VSL_CODEC_INTEGER_TRANSFORM always the saturating integer form.
QGX_EXPORT void vslInverseDCT8x8(int16_t* pBlock, uint32_t nFlags);
QGX_EXPORT int32_t vslInverseDCTBlocks(VSLBlockContext* pContext);

// The lapped stage and the inverse transform, output scaled by 1/32; the
// left and upper storages hold 64 values each.
QGX_EXPORT void vslInverseLOT8x8(int16_t* pBlock, int16_t* pLeft, int16_t* pUpper);
// Over the blocks of a macroblock by the sampling word; the upper storage
// row holds 64 values per block column of every plane (luma, colour, alpha).
QGX_EXPORT int32_t vslInverseLOTMacroblock(VSLBlockContext* pContext, int16_t* pUpperRow);

// The movie frame decoder's lapped step on a block before its inverse
// transform, with the saved values of the block to the left and of the block
// above (64 each): the odd rows rotated, the row pairs lapped with the upper
// storage, the odd columns rotated, the column pairs lapped with the left
// storage. 32-bit products, arithmetic shifts, results saturated to 16 bits.
QGX_EXPORT void vslLappedStep8x8(int16_t* pBlock, int16_t* pLeft, int16_t* pUpper);

// vslLappedStep8x8 on two blocks whose values and storages are all apart (the
// decoder's blocks of different planes, or of one plane's block row and block
// column): the same as the two steps one after the other, two blocks at once
// where the processor has AVX2.
QGX_EXPORT void vslLappedStep8x8Pair(int16_t* pBlock0, int16_t* pLeft0, int16_t* pUpper0,
                                     int16_t* pBlock1, int16_t* pLeft1, int16_t* pUpper1);

// vslLappedStepBlocks' blocks: the values and the two storages of one step
// (each 64 values, the three apart).
struct VSLLappedBlock {
    int16_t* pBlock;
    int16_t* pLeft;  // transposed: column j of vslLappedStep8x8's left storage as values 8j..8j+7
    int16_t* pUpper;
};

// vslLappedStep8x8 on the blocks one after the other, each left storage held
// transposed: the same values, and the same left storages transposed. Two
// consecutive blocks whose values and storages are all apart are stepped at
// once where the processor has AVX2.
QGX_EXPORT void vslLappedStepBlocks(const VSLLappedBlock* pBlocks, uint32_t nBlocks);

// Tests: false keeps the integer transform and the lapped step to their SSE2
// forms even where the processor has AVX2 (true, the default, uses AVX2 where
// there is one); returns whether the processor has AVX2.
QGX_EXPORT bool vslSetPictureWideKernelsForTesting(bool bOn);

// The seven block stores: bytes (two), 4-byte groups (two), enlarged bytes,
// enlarged 4-byte groups (two).
QGX_EXPORT extern const PFN_VSL_STORE_BLOCK vslStoreBlock8x8[7];

QGX_EXPORT void vslPackSigned(const int16_t* pValues, uint8_t* pBytes);
QGX_EXPORT void vslPackUnsigned(const int16_t* pValues, uint8_t* pBytes);

// Packs the blocks of the macroblock at (nColumn, nRow) of the macroblock
// buffer and interleaves them into luma, colour 1, colour 2, alpha bytes
// (alpha 0xFF without an alpha plane; a single plane of 4 blocks gives colour
// bytes of 0); VSL_CODEC_REPEAT_COLOR repeats half-resolution colour 2 by 2
// whatever the processor. 0, or 3 for a position outside the buffer or a block
// count that does not fit the sampling word.
QGX_EXPORT int32_t vslInterleaveMacroblock(VSLBlockContext* pContext, uint32_t nColumn,
                                           uint32_t nRow, uint32_t nFlags);

// Converts the macroblock buffer into the picture (B, G, R, alpha); 0, or 3
// when the picture does not fit the buffer or has another pixel size.
QGX_EXPORT int32_t vslConvertYUVToRGB(VSLBlockContext* pContext, uint32_t nFlags);

// The blocks of one macroblock straight to 4-byte pixels (B, G, R, alpha) at
// pDest, nLines lines (at most 16) of nWidth pixels (at most 16) nStride bytes
// apart: the same pixels as vslInterleaveMacroblock with
// VSL_CODEC_REPEAT_COLOR (samples unsigned) and then vslConvertYUVToRGB with
// VSL_CODEC_INTEGER_TRANSFORM give. 0, or 3 for a block count that does not
// fit the sampling word or a size above 16.
QGX_EXPORT int32_t vslConvertMacroblockToRGB(const VSLBlockContext* pContext, uint8_t* pDest,
                                             intptr_t nStride, uint32_t nWidth, uint32_t nLines);

// The blocks of one macroblock as signed differences added straight to
// nLines lines of nWidth 4-byte pixels at pPixels (each at most 16): the same
// pixels as vslInterleaveMacroblock with VSL_CODEC_REPEAT_COLOR and
// VSL_CODEC_SIGNED_SAMPLES and then vslAddYUVToRGB give. 0, or 3 as
// vslConvertMacroblockToRGB.
QGX_EXPORT int32_t vslAddMacroblockToRGB(const VSLBlockContext* pContext, uint8_t* pPixels,
                                         intptr_t nStride, uint32_t nWidth, uint32_t nLines);

// Adds converted differences to the picture's 4-byte pixels (B, G, R,
// alpha), Y, U, V and alpha signed: B += 2Y + ((14U) >> 2), G += 2Y -
// ((6U + 12V) >> 3), R += 2Y + 3V, alpha += 2A (only with 4 planes), each
// clamped to 0..255. 0, or 3 as vslConvertYUVToRGB (4-byte pixels only).
QGX_EXPORT int32_t vslAddYUVToRGB(VSLBlockContext* pContext);

}  // extern "C"
