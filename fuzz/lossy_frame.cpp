// The frame decoder over fuzzed image information records, references,
// destinations and flags, then a fuzzed frame. Input: a 68-byte information
// record (sides taken modulo 512 to keep runs short), decode flags (u32), an
// options byte (bit 0 earlier reference, bit 1 later reference, bit 2 filter
// output, bits 3-4 destination depth 8, 24, 32 or 16, bit 5 side by side),
// two bytes of reference size changes, then the frame. The frame is decoded
// with the plain kernels on one thread and with the vector ones (AVX2 where
// the processor has it) on every thread, which must give the same result and
// the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec_fuzz_input.h"
#include "common/kernels/vsl_processor.h"
#include "common/media/movie/mgl_image_decoder.h"
#include "common/system/s_thread.h"

namespace {

uint32_t LoadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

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
    if (nSize < 75) {
        return 0;
    }
    Orvix::MGL_IMAGE_INFO info;
    Orvix::mglLoadImageInfo(info, pData);
    info.m_nWidth %= 512;
    info.m_nHeight = info.m_nHeight < 0 ? -int32_t(uint32_t(-(info.m_nHeight + 1)) % 512) - 1
                                        : info.m_nHeight % 512;
    {
        Orvix::MGLImageDecoder probe;
        if (probe.Initialize(info) != 0) {
            return 0;
        }
    }
    struct Result {
        int nResult;
        std::vector<uint8_t> pixels, filtered;
    };
    auto decode = [&](uint32_t nWord, bool bOneThread) {
        const uint32_t nSaved = vslEnabledProcessorType;
        vslEnabledProcessorType = nWord;
        Orvix::MGLImageDecoder decoder;
        const uint32_t nProcessors = SSystem::SParallelProcedure::GetLogicalProcessorCount();
        if (bOneThread) {
            SSystem::SParallelProcedure::SetLogicalProcessorCount(1);
        }
        decoder.Initialize(info);
        SSystem::SParallelProcedure::SetLogicalProcessorCount(nProcessors);
        const uint32_t nFlags = LoadU32(pData + 68);
        const uint8_t nOptions = pData[72];
        const int32_t w = int32_t(info.m_nWidth);
        const int32_t h = info.m_nHeight < 0 ? -info.m_nHeight : info.m_nHeight;
        static const uint32_t kDepths[4] = {8, 24, 32, 16};
        const uint32_t nDepth = kDepths[(nOptions >> 3) & 3];
        const bool bSideBySide = (nOptions & 0x20) != 0;
        const int32_t nDestWidth = bSideBySide ? (w + 1) / 2 : w;
        MirelGL::MGLImageBufferInfo dest =
            Desc(bSideBySide ? 0x10000000u : (nOptions & 0x40 ? 3u : 0u), nDepth, nDestWidth, h);
        dest.pitchLine = int32_t((bSideBySide ? 2 * nDestWidth : w) * int32_t(nDepth / 8));
        std::vector<uint8_t> pixels(size_t(dest.pitchLine) * size_t(h) + 1, 0x40);
        // References of sizes near the frame's, which the prediction must not
        // read beyond.
        const int32_t rw = std::max(1, w + int32_t(int8_t(pData[73])) % 24);
        const int32_t rh = std::max(1, h + int32_t(int8_t(pData[74])) % 24);
        std::vector<uint8_t> earlier(size_t(rw) * rh * 4, 0x80), later(size_t(rw) * rh * 4, 0x20);
        MirelGL::MGLImageBufferInfo refDesc = Desc(nOptions & 0x80 ? 3 : 0, 32, rw, rh);
        decoder.SetReferenceFrames(nOptions & 1 ? &refDesc : nullptr, earlier.data(),
                                   nOptions & 2 ? &refDesc : nullptr, later.data());
        std::vector<uint8_t> filtered(size_t(w) * h * 4 + 1);
        MirelGL::MGLImageBufferInfo filterDesc = Desc(0, 32, w, h);
        if (nOptions & 4) {
            decoder.m_pFilterInfo = &filterDesc;
            decoder.m_pFilterPixels = filtered.data();
        }
        codec_fuzz::InputBytes in(pData + 75, nSize - 75, 0);
        Orvix::MGLDecodeBitStream bits(0x4000);
        bits.AttachInputStream(&in);
        const int nResult = decoder.DecodeFrame(&dest, pixels.data(), &bits, nFlags);
        vslEnabledProcessorType = nSaved;
        return Result{nResult, std::move(pixels), std::move(filtered)};
    };
    const uint32_t nWord = vslEnabledProcessorType;
    // The vector forms (AVX2 where there is one) on every thread against
    // the plain forms on one.
    const Result vector =
        decode(nWord | VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2, false);
    const Result plain = decode(nWord & ~uint32_t(VSL_PROCESSOR_SSE2), true);
    if (vector.nResult != plain.nResult || vector.pixels != plain.pixels ||
        vector.filtered != plain.filtered) {
        __builtin_trap();
    }
    return 0;
}
