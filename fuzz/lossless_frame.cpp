// The frame decoder over fuzzed lossless frames: the record's architecture,
// version, planes and block size come from the input, the transformation is
// always the lossless one. Input: a selector byte (bits 0-1 architecture -1,
// -4, -16, -1; bit 2 the first version; bits 3-6 the block size exponent,
// taken modulo 10 so that 0 and 9 stay refused), a format byte (bits 0-2
// format code 0 to 7, bit 3 alpha, bits 4-5 bits per pixel 8, 24, 32, 16),
// one byte each of width and height (a set top bit of the height: top-down),
// decode flags (u32), an options byte (bits 0-1 destination depth 8, 16, 24,
// 32, bit 2 an earlier reference, bit 3 side by side, bits 4-5 destination
// format 1, 3, 0x04000001, 0x04000003), then the frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec_fuzz_input.h"
#include "common/media/movie/mgl_image_decoder.h"

namespace {

MirelGL::MGLImageBufferInfo Desc(uint32_t nFormat, uint32_t nDepth, int32_t w, int32_t h) {
    MirelGL::MGLImageBufferInfo d{};
    d.format = nFormat;
    d.depth = nDepth;
    d.width = w;
    d.height = h;
    d.pitchPixel = int32_t(nDepth / 8);
    d.pitchLine = w * int32_t(nDepth / 8);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 9) {
        return 0;
    }
    static const int32_t kArchitectures[4] = {-1, -4, -16, -1};
    static const uint32_t kBits[4] = {8, 24, 32, 16};
    static const uint32_t kDepths[4] = {8, 16, 24, 32};
    static const uint32_t kFormats[4] = {1, 3, 0x04000001, 0x04000003};
    Orvix::MGL_IMAGE_INFO info{};
    info.m_nTransformation = Orvix::MGL_IMAGE_LOSSLESS;
    info.m_nArchitecture = kArchitectures[pData[0] & 3];
    info.m_nVersion = (pData[0] & 4) ? Orvix::MGLImageDecoder::kLosslessVersion1
                                     : Orvix::MGLImageDecoder::kLosslessVersion2;
    info.m_nBlockSize = ((pData[0] >> 3) & 15) % 10;
    info.m_nFormatType = (pData[1] & 7) | ((pData[1] & 8) ? 0x04000000u : 0u);
    info.m_nBitsPerPixel = kBits[(pData[1] >> 4) & 3];
    const int32_t w = pData[2], h = pData[3] & 0x7F;
    info.m_nWidth = uint32_t(w);
    info.m_nHeight = (pData[3] & 0x80) ? -h : h;
    Orvix::MGLImageDecoder decoder;
    if (decoder.Initialize(info) != 0) {
        return 0;
    }
    const uint32_t nFlags = uint32_t(pData[4]) | uint32_t(pData[5]) << 8 |
                            uint32_t(pData[6]) << 16 | uint32_t(pData[7]) << 24;
    const uint8_t nOptions = pData[8];
    const uint32_t nDepth = kDepths[nOptions & 3];
    const bool bSideBySide = (nOptions & 8) != 0;
    const int32_t nDestWidth = bSideBySide ? (w + 1) / 2 : w;
    const uint32_t nFormat = kFormats[(nOptions >> 4) & 3] | (bSideBySide ? 0x10000000u : 0u);
    MirelGL::MGLImageBufferInfo dest = Desc(nFormat, nDepth, nDestWidth, h);
    dest.pitchLine = int32_t((bSideBySide ? 2 * nDestWidth : w) * int32_t(nDepth / 8));
    std::vector<uint8_t> pixels(size_t(dest.pitchLine) * size_t(h) + 1, 0x40);
    std::vector<uint8_t> earlier(pixels.size(), 0x80);
    if (nOptions & 4) {
        decoder.SetReferenceFrames(&dest, earlier.data(), nullptr, nullptr);
    }
    codec_fuzz::InputBytes in(pData + 9, nSize - 9, 0);
    Orvix::MGLDecodeBitStream bits(0x4000);
    bits.AttachInputStream(&in);
    decoder.DecodeFrame(&dest, pixels.data(), &bits, nFlags);
    return 0;
}
