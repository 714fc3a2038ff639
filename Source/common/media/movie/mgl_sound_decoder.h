// The decoder of the engine's own compressed sound (UXA), one packet at a
// time: a lossless kind (byte-coded differences) and two transform kinds (a
// lapped transform with per-sub-block weights, a rotation stage, lapping and
// an inverse DCT), over the base library's bit reader and entropy decoders.
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/codec/mgl_bit_stream.h"
#include "common/base/codec/mgl_gamma_decode.h"
#include "common/base/codec/mgl_orvix_coder.h"
#include "common/base/vsl_object.h"
#include "common/media/movie/mgl_media_file.h"
#include "platform/core/qgx_export.h"

namespace Orvix {

// The 8-byte descriptor given with each packet (the header of a sound record).
struct MGL_SOUND_PACKET {
    uint32_t m_nFlags;    // MGL_SOUND_PACKET_KEY: the entropy models restart
    uint32_t m_nSamples;  // per channel
};
static_assert(sizeof(MGL_SOUND_PACKET) == 8);

enum : uint32_t {
    MGL_SOUND_PACKET_KEY = 0x100,
    MGL_SOUND_TRANSFORM = 5,
    MGL_SOUND_TRANSFORM_JOINT = 0x105,  // two channels coded as a rotated pair
    MGL_SOUND_LOSSLESS = 0x03020000,
};

// Architectures (entropy coders), as signed values of the information record.
enum : int32_t {
    MGL_SOUND_HUFFMAN = -1,
    MGL_SOUND_GAMMA = -2,
    MGL_SOUND_HUFFMAN_PLANES = -4,
    MGL_SOUND_ARITHMETIC = -16,
};

class QGX_EXPORT MGLSoundDecoder : public VSLObject {
    VSL_DECLARE_DYNAMIC(MGLSoundDecoder)
public:
    // Samples per channel of one packet that the decoder accepts (10 seconds
    // at 192 kHz), counted in whole blocks for the transform kinds.
    static constexpr uint64_t kPacketSampleLimit = 1920000;

    MGLSoundDecoder();
    ~MGLSoundDecoder() override;
    MGLSoundDecoder(const MGLSoundDecoder&) = delete;
    MGLSoundDecoder& operator=(const MGLSoundDecoder&) = delete;

    // Reset, copy and check the record. 0, or 1 for a value the decoder does
    // not support.
    virtual int Initialize(const MGL_SOUND_INFO& info);
    // Frees every buffer.
    virtual void Reset();
    // Decodes one packet body into samples x channels interleaved samples
    // (16-bit, or 8-bit for the lossless kind at 8 bits). 0, or 1 on any
    // failure (the output is then incomplete).
    virtual int Decode(MGLDecodeBitStream* pBits, const MGL_SOUND_PACKET& packet, void* pOutput);

    const MGL_SOUND_INFO& GetInfo() const { return m_info; }

    // Tests: every sub-block through the stage-by-stage form (dequantisation,
    // rotation stage, butterflies, lapping, each in turn) instead of the fused
    // one that skips identity rotations; both give the same samples.
    void SetStageByStageForTesting(bool bOn) { m_bStageByStage = bOn; }
    // Tests: the fused pass four values wide even where the processor has
    // the eight-wide vectors it otherwise uses; both give the same samples.
    void SetWideVectorsForTesting(bool bOn) { m_bWide = bOn; }

    // One entry of the side information of a sub-block.
    struct SIDE_ENTRY {
        uint32_t nWeight;
        uint16_t nScale;
        uint8_t nRotation;  // joint stereo: the rotation code
    };

private:
    int DecodeLossless(MGLDecodeBitStream* pBits, const MGL_SOUND_PACKET& packet, void* pOutput);
    int DecodeTransform(MGLDecodeBitStream* pBits, const MGL_SOUND_PACKET& packet,
                        int16_t* pOutput);
    int ReadSideInformation(MGLDecodeBitStream* pBits, uint32_t nBlocks);
    int ReadCoefficients(MGLDecodeBitStream* pBits, bool bKey, uint32_t nBlocks);
    // The sub-blocks of one channel (or of the pair for joint stereo).
    void RunSchedule(uint32_t nFirstChannel, uint32_t nChannels, uint32_t nBlocks,
                     uint32_t nSamples);
    void SubBlock(int nKind, uint32_t nDegree, uint32_t nFirstChannel, uint32_t nChannels,
                  const SIDE_ENTRY& entry, uint32_t nRemaining[2], uint32_t nPosition[2]);
    // The stages one after another, for any rotation table.
    void StagedSubBlock(int nKind, uint32_t nDegree, uint32_t nFirstChannel, uint32_t nChannels,
                        const SIDE_ENTRY& entry, const float* pFactors);
    // The stages fused into one pass, for a degree whose rotation table is the
    // identity; the lapped values go to m_lapped[channel].
    void FusedSubBlock(int nKind, uint32_t nDegree, uint32_t nFirstChannel, uint32_t nChannels,
                       const SIDE_ENTRY& entry, const float* pFactors);
    // The dequantisation factors of a sub-block, computed again only when the
    // degree's weight code or scale changed.
    const float* Factors(uint32_t nDegree, uint32_t nWeight, uint16_t nScale);

    MGL_SOUND_INFO m_info{};
    bool m_bReady = false;
    bool m_bModelsPrepared = false;          // the entropy models were set up by a key packet
    uint32_t m_nAllocated = 0;               // samples per channel the buffers hold
    std::vector<int32_t> m_coefficients[2];  // per channel, block after block
    std::vector<int16_t> m_raw;              // 16-bit values, or the two byte planes
    std::vector<int32_t> m_planeValues;      // the planes' values, in plane order
    std::vector<uint8_t> m_codes[2];         // degree code of each block
    std::vector<SIDE_ENTRY> m_side[2];
    uint32_t m_nCoefficientCursor[2] = {};
    uint32_t m_nSideCursor[2] = {};
    std::vector<float> m_output[2];   // per channel, before rounding
    std::vector<float> m_overlap[2];  // 2^degree floats each
    std::vector<float> m_block[2];    // dequantised values
    std::vector<float> m_lapped[2];   // the lapped values, the inverse DCT's source
    std::vector<float> m_work;
    // Per sub-block degree (6 to 12): its factors and the weight code and
    // scale they were made for.
    struct FACTORS {
        std::vector<float> values;
        uint32_t nWeight = 0;
        uint16_t nScale = 0;
        bool bValid = false;
    };
    FACTORS m_factors[13];
    bool m_bStageByStage = false;
    bool m_bWide = true;
    std::vector<uint8_t> m_lossless;
    MGLGammaDecodeContext m_gamma;
    MGLHuffmanDecodeContext m_huffman;
    MGLOrvixDecodeContext m_orvix;
};

// Each float rounded to the nearest integer and limited to -32768..32767,
// stored every nStride samples.
QGX_EXPORT void mglRoundFloatToInt16(const float* pValues, uint32_t nCount, int16_t* pDest,
                                     int32_t nStride);
// Each value limited to -128..127.
QGX_EXPORT void mglSaturateInt16ToInt8(const int16_t* pValues, uint32_t nCount, int8_t* pDest);
// The rotation stage of a block of 2^nDegree floats with the table of the
// degree (80 floats).
QGX_EXPORT void mglLappedRotation(float* pBlock, const float* pTable, uint32_t nDegree);
// The inverse DCT x[k] = X[0] + sum X[j] cos(pi j (2k + 1) / 2m) and the
// forward DCT of the kernels, m = 2^nDegree from 4 to 4096. The source and the
// work buffer (m floats) are scratch space. 1, or 0 for another size.
QGX_EXPORT int32_t mglFastIDCT(float* pDest, float* pSource, float* pWork, uint32_t nDegree);
QGX_EXPORT int32_t mglFastDCT(float* pDest, float* pSource, float* pWork, uint32_t nDegree);
// The rotation table of a degree (0 to 12), 80 floats, or null.
QGX_EXPORT const float* mglSoundRotationTable(uint32_t nDegree);
// The dequantisation factors of a sub-block of 2^nDegree coefficients (6 to
// 12) with its weight code and scale: value i is factor[i] times the
// coefficient. A scale of 0 gives a silent sub-block.
QGX_EXPORT void mglSoundDequantizationFactors(float* pFactors, uint32_t nDegree, uint32_t nWeight,
                                              uint16_t nScale);

}  // namespace Orvix
