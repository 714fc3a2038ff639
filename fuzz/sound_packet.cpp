// The sound decoder over fuzzed information records and packets. Input: a
// 40-byte information record, then packets of {flags u32, samples u32, body
// length u32, body}. Counts up to the decoder's limit are taken modulo 65,536
// and decoded into a buffer of that size (and one byte); larger ones get a
// buffer of one byte, so a refused count that writes anyway is caught. A
// second decoder runs every sub-block stage by stage; both must give the same
// result and the same samples.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec_fuzz_input.h"
#include "common/media/movie/mgl_sound_decoder.h"

namespace {

uint32_t LoadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 40) {
        return 0;
    }
    Orvix::MGL_SOUND_INFO info;
    Orvix::mglLoadSoundInfo(info, pData);
    Orvix::MGLSoundDecoder decoder, staged;
    if (decoder.Initialize(info) != 0) {
        return 0;
    }
    if (staged.Initialize(info) != 0) {
        __builtin_trap();
    }
    staged.SetStageByStageForTesting(true);
    // Inputs of odd size hold the four-wide fused pass to the stages too.
    decoder.SetWideVectorsForTesting(nSize % 2 == 0);
    const uint32_t nBytesPerFrame = info.m_nChannels * (info.m_nBitsPerSample / 8);
    size_t nPos = 40;
    Orvix::MGLDecodeBitStream bits(0x4000);
    for (int nPacket = 0; nPacket < 16 && nPos + 12 <= nSize; ++nPacket) {
        Orvix::MGL_SOUND_PACKET packet{LoadU32(pData + nPos), LoadU32(pData + nPos + 4)};
        size_t nBody = LoadU32(pData + nPos + 8);
        nPos += 12;
        nBody = nBody < nSize - nPos ? nBody : nSize - nPos;
        const bool bLarge = packet.m_nSamples > Orvix::MGLSoundDecoder::kPacketSampleLimit;
        if (!bLarge) {
            packet.m_nSamples &= 0xFFFF;
        }
        const size_t nOut = bLarge ? 0 : size_t(packet.m_nSamples) * nBytesPerFrame;
        std::vector<uint8_t> out(nOut + 1), stagedOut(nOut + 1);
        codec_fuzz::InputBytes in(pData + nPos, nBody, 0);
        bits.AttachInputStream(&in);
        int nResult = decoder.Decode(&bits, packet, out.data());
        if (bLarge && nResult == 0) {
            __builtin_trap();
        }
        codec_fuzz::InputBytes again(pData + nPos, nBody, 0);
        bits.AttachInputStream(&again);
        if (staged.Decode(&bits, packet, stagedOut.data()) != nResult ||
            (nResult == 0 && out != stagedOut)) {
            __builtin_trap();
        }
        nPos += nBody;
    }
    return 0;
}
