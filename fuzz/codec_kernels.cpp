// The older codec kernels on coded data taken from the input: lossless blocks
// with scan orders, sizes and flags from the input, quantised macroblocks
// through dequantising, the transforms, interleaving and conversion, and PCM
// sample streams of any format through conversion and mixing, and the motion
// kernels' blocks of rows in every form against their row kernels. No kernel
// may read or write outside the buffers the context describes.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/kernels/codec/vsl_codec_movie.h"
#include "common/kernels/codec/vsl_codec_picture.h"
#include "common/kernels/codec/vsl_codec_sound.h"
#include "common/kernels/vsl_processor.h"
#include "common/kernels/vsl_transform.h"

namespace {

class Input {
public:
    Input(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    uint32_t Take(uint32_t nBound) {
        uint32_t v = 0;
        for (int i = 0; i < 4 && m_n > 0; ++i, ++m_p, --m_n)
            v = (v << 8) | *m_p;
        return nBound != 0 ? v % nBound : v;
    }
    uint8_t Byte() {
        if (m_n == 0)
            return 0;
        --m_n;
        return *m_p++;
    }
    // The next n bytes of the input, zeros once it runs out.
    std::vector<uint8_t> Bytes(size_t n) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = Byte();
        return v;
    }

private:
    const uint8_t* m_p;
    size_t m_n;
};

constexpr uint32_t kWords[] = {0, VSL_PROCESSOR_MMX,
                               VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2};

void Lossless(Input& in) {
    const uint32_t w = in.Take(3) == 0 ? 16 : 8;
    const uint32_t planes = 3 + in.Take(2);
    const uint32_t total = planes * w * w;
    VSLBlockContext c{};
    // Sizes from the input, sometimes wrong on purpose.
    c.nBlockWidth = in.Take(8) == 0 ? in.Take(20) : w;
    c.nPlaneSize = c.nBlockWidth * c.nBlockWidth;
    c.nPlanes = in.Take(8) == 0 ? in.Take(6) : planes;
    c.nSampleCount = in.Take(total + 8);
    std::vector<uint8_t> block(total), carry(planes * w), carryRows(planes * w);
    std::vector<uint32_t> orders[4];
    for (auto& o : orders) {
        o.resize(total + 8);
        for (auto& v : o)
            v = in.Take(total + 4);
    }
    for (int t = 0; t < 4; ++t)
        c.pScanOrders[t] = orders[t].data();
    std::vector<uint8_t> samples = in.Bytes(total + 8);
    c.pSamples = samples.data();
    c.pBlock = block.data();
    c.pCarryColumn = carry.data();
    // Only a context that fits the buffers above may be accepted.
    if (c.nBlockWidth != w || c.nPlanes > planes)
        c.nBlockWidth = 13;
    vslRestoreBlock(&c, in.Take(256), in.Take(planes * w + 4), carryRows.data());
}

// The sparse dequantisation gives the blocks and the result of the dense one
// from the non-zero bytes alone (blocks that start alike, any zigzag).
void LossySparseAgrees(VSLBlockContext c, const std::vector<uint8_t>& q, int32_t q0, int32_t q1,
                       Input& in) {
    if (in.Take(2))
        c.nFlags |= VSL_CODEC_FOLDED_SCALE;
    const uint32_t nBase = in.Take(5000);
    const uint32_t nTotal = 64 * std::min<uint32_t>(c.nBlocksPerMacroblock, 16);
    std::vector<uint32_t> entries;
    for (uint32_t i = 0; i < nTotal; ++i)
        if (q[i] != 0)
            entries.push_back(((nBase + i) << 8) | q[i]);
    std::vector<int16_t> dense(16 * 64), sparse(16 * 64);
    for (size_t i = 0; i < dense.size(); ++i)
        dense[i] = sparse[i] = int16_t(i * 37);
    VSLBlockContext d = c;
    for (int b = 0; b < 16; ++b) {
        d.pBlocks[b] = dense.data() + b * 64;
        c.pBlocks[b] = sparse.data() + b * 64;
    }
    const int32_t nDense =
        vslDequantizeMacroblock(&d, reinterpret_cast<const int8_t*>(q.data()), q0, q1);
    const int32_t nSparse =
        vslDequantizeMacroblockSparse(&c, entries.data(), uint32_t(entries.size()), nBase, q0, q1);
    if (nDense != nSparse || dense != sparse)
        __builtin_trap();
}

// Dequantising and transforming in one pass gives the blocks and result of
// the sparse dequantisation and the transform of every block one after the
// other (zigzags that name every position once taken from the input too).
void LossyOnePassAgrees(VSLBlockContext c, const std::vector<uint8_t>& q, int32_t q0, int32_t q1,
                        Input& in) {
    if (in.Take(2))
        c.nFlags |= VSL_CODEC_FOLDED_SCALE;
    if (in.Take(2)) {
        for (int k = 0; k < 64; ++k)
            c.zigzag[k] = uint8_t(k);
        for (int k = 63; k > 0; --k)
            std::swap(c.zigzag[k], c.zigzag[in.Take(uint32_t(k) + 1)]);
    }
    static const uint32_t kTransforms[] = {VSL_CODEC_INTEGER_TRANSFORM, 0,
                                           VSL_CODEC_INTEGER_TRANSFORM | VSL_CODEC_LOW_FREQUENCY,
                                           VSL_CODEC_LOW_FREQUENCY};
    const uint32_t nTransform = kTransforms[in.Take(4)];
    const bool bReversed = in.Take(8) == 0;
    const uint32_t nBase = in.Take(5000);
    const uint32_t nTotal = 64 * std::min<uint32_t>(c.nBlocksPerMacroblock, 16);
    std::vector<uint32_t> entries;
    for (uint32_t i = 0; i < nTotal; ++i)
        if (q[i] != 0)
            entries.push_back(((nBase + i) << 8) | q[i]);
    if (in.Take(16) == 0)
        entries.push_back((nBase + in.Take(2 * nTotal + 1)) << 8 | 1);
    std::vector<int16_t> two(16 * 64), one(16 * 64);
    for (size_t i = 0; i < two.size(); ++i)
        two[i] = one[i] = int16_t(i * 41 + 7);
    VSLBlockContext t = c;
    for (int b = 0; b < 16; ++b) {
        const int nAt = bReversed ? 15 - b : b;
        t.pBlocks[b] = two.data() + nAt * 64;
        c.pBlocks[b] = one.data() + nAt * 64;
    }
    const int32_t nTwo =
        vslDequantizeMacroblockSparse(&t, entries.data(), uint32_t(entries.size()), nBase, q0, q1);
    for (uint32_t b = 0; b < t.nBlocksPerMacroblock && b < 16; ++b)
        vslInverseDCT8x8(t.pBlocks[b], nTransform);
    const int32_t nOne = vslDequantizeTransformSparse(&c, entries.data(), uint32_t(entries.size()),
                                                      nBase, q0, q1, nTransform);
    if (nOne != nTwo || one != two)
        __builtin_trap();
}

void Lossy(Input& in) {
    static const uint32_t kLayouts[][2] = {{VSL_SAMPLING_HALF_COLOR, 6},
                                           {VSL_SAMPLING_HALF_COLOR, 10},
                                           {VSL_SAMPLING_FULL_COLOR, 12},
                                           {VSL_SAMPLING_FULL_COLOR, 16},
                                           {VSL_SAMPLING_HALF_COLOR, 12}};
    const auto& lay = kLayouts[in.Take(5)];
    VSLBlockContext c{};
    c.nSampling = lay[0];
    c.nBlocksPerMacroblock = lay[1];
    c.nPlanes = 3 + in.Take(2);
    c.nDCPrediction = in.Take(2);
    c.nFlags = in.Take(2) ? VSL_CODEC_LOW_FREQUENCY : 0;
    for (auto& t : c.quantTables)
        for (auto& v : t)
            v = in.Byte();
    for (auto& z : c.zigzag)
        z = uint8_t(in.Take(66));
    std::vector<int16_t> coeffs(16 * 64);
    for (int b = 0; b < 16; ++b)
        c.pBlocks[b] = coeffs.data() + b * 64;
    std::vector<uint8_t> q = in.Bytes(16 * 64);
    const int32_t q0 = int32_t(in.Take(80)) - 40, q1 = int32_t(in.Take(80)) - 40;
    LossySparseAgrees(c, q, q0, q1, in);
    LossyOnePassAgrees(c, q, q0, q1, in);
    if (vslDequantizeMacroblock(&c, reinterpret_cast<const int8_t*>(q.data()), q0, q1) != 0)
        return;
    std::vector<int16_t> left(8 * 64), upper(8 * 64);
    // The movie lapped step's plain and SSE2 forms give the same bits on the
    // dequantised block with storages from the input.
    {
        std::vector<uint8_t> stores = in.Bytes(2 * 64 * 2);
        int16_t x[2][64], l[2][64], u[2][64];
        for (int f = 0; f < 2; ++f) {
            std::memcpy(x[f], c.pBlocks[0], sizeof(x[f]));
            std::memcpy(l[f], stores.data(), sizeof(l[f]));
            std::memcpy(u[f], stores.data() + 128, sizeof(u[f]));
        }
        const uint32_t word = vslEnabledProcessorType;
        vslEnabledProcessorType = word | VSL_PROCESSOR_SSE2;
        vslLappedStep8x8(x[0], l[0], u[0]);
        vslEnabledProcessorType = word & ~uint32_t(VSL_PROCESSOR_SSE2);
        vslLappedStep8x8(x[1], l[1], u[1]);
        vslEnabledProcessorType = word;
        if (std::memcmp(x[0], x[1], sizeof(x[0])) != 0 ||
            std::memcmp(l[0], l[1], sizeof(l[0])) != 0 ||
            std::memcmp(u[0], u[1], sizeof(u[0])) != 0)
            __builtin_trap();
    }
    // Two steps listed (apart, or sharing the left storage when the input
    // says so) give the plain one-block steps' bits with the left storages
    // transposed, in the vector forms.
    {
        std::vector<uint8_t> stores = in.Bytes(4 * 64 * 2);
        const bool bShared = in.Take(2) != 0;
        int16_t x[2][2][64], l[2][2][64], u[2][2][64];
        for (int f = 0; f < 2; ++f) {
            for (int k = 0; k < 2; ++k) {
                std::memcpy(x[f][k], c.pBlocks[k], sizeof(x[f][k]));
                std::memcpy(l[f][k], stores.data() + 256 * k, sizeof(l[f][k]));
                std::memcpy(u[f][k], stores.data() + 256 * k + 128, sizeof(u[f][k]));
            }
        }
        const uint32_t word = vslEnabledProcessorType;
        vslEnabledProcessorType = word & ~uint32_t(VSL_PROCESSOR_SSE2);
        vslLappedStep8x8(x[0][0], l[0][0], u[0][0]);
        vslLappedStep8x8(x[0][1], l[0][bShared ? 0 : 1], u[0][1]);
        vslEnabledProcessorType = word | VSL_PROCESSOR_SSE2;
        for (auto& block : l[1])
            for (int i = 0; i < 8; ++i)
                for (int j = i + 1; j < 8; ++j)
                    std::swap(block[i * 8 + j], block[j * 8 + i]);
        const VSLLappedBlock steps[2] = {{x[1][0], l[1][0], u[1][0]},
                                         {x[1][1], l[1][bShared ? 0 : 1], u[1][1]}};
        vslLappedStepBlocks(steps, 2);
        vslEnabledProcessorType = word;
        for (auto& block : l[1])
            for (int i = 0; i < 8; ++i)
                for (int j = i + 1; j < 8; ++j)
                    std::swap(block[i * 8 + j], block[j * 8 + i]);
        if (std::memcmp(x[0], x[1], sizeof(x[0])) != 0 ||
            std::memcmp(l[0], l[1], sizeof(l[0])) != 0 ||
            std::memcmp(u[0], u[1], sizeof(u[0])) != 0)
            __builtin_trap();
    }
    c.pLeftStorage = left.data();
    if (in.Take(2))
        vslInverseDCTBlocks(&c);
    else
        vslInverseLOTMacroblock(&c, upper.data());
    std::vector<uint8_t> mb(2 * 2 * 1024);
    c.pMacroblocks = mb.data();
    c.nMacroblocksPerRow = 2;
    c.nMacroblockRows = 2;
    vslInterleaveMacroblock(&c, in.Take(3), in.Take(3), in.Take(4));
    // A macroblock converted straight from its blocks gives the pixels of
    // the interleave and the conversion.
    {
        VSLBlockContext one = c;
        std::vector<uint8_t> single(1024);
        one.pMacroblocks = single.data();
        one.nMacroblocksPerRow = 1;
        one.nMacroblockRows = 1;
        const uint32_t nWidth = in.Take(18), nLines = in.Take(18);
        std::vector<uint8_t> want(16 * 64, 0x5A), got(16 * 64, 0x5A);
        const int32_t nFused = vslConvertMacroblockToRGB(&one, got.data(), 64, nWidth, nLines);
        if (vslInterleaveMacroblock(&one, 0, 0, VSL_CODEC_REPEAT_COLOR) == 0 && nWidth <= 16 &&
            nLines <= 16) {
            one.pPicture = want.data();
            one.nPictureStride = 64;
            one.nPictureWidth = int32_t(nWidth);
            one.nPictureHeight = int32_t(nLines);
            one.nPictureBytesPerPixel = 4;
            if (nFused != 0 || vslConvertYUVToRGB(&one, VSL_CODEC_INTEGER_TRANSFORM) != 0 ||
                got != want)
                __builtin_trap();
        }
        // And differences added straight from the blocks as the signed
        // interleave and the added conversion add them.
        std::vector<uint8_t> base = in.Bytes(16 * 64);
        want = base;
        got = base;
        const int32_t nAdded = vslAddMacroblockToRGB(&one, got.data(), 64, nWidth, nLines);
        if (vslInterleaveMacroblock(&one, 0, 0,
                                    VSL_CODEC_REPEAT_COLOR | VSL_CODEC_SIGNED_SAMPLES) == 0 &&
            nWidth <= 16 && nLines <= 16) {
            one.pPicture = want.data();
            one.nPictureStride = 64;
            one.nPictureWidth = int32_t(nWidth);
            one.nPictureHeight = int32_t(nLines);
            one.nPictureBytesPerPixel = 4;
            if (nAdded != 0 || vslAddYUVToRGB(&one) != 0 || got != want)
                __builtin_trap();
        }
    }
    const int32_t bpp = 3 + int32_t(in.Take(3));
    const int32_t width = int32_t(in.Take(40)), height = int32_t(in.Take(40));
    std::vector<uint8_t> picture(size_t(width) * 4 * size_t(height) + 4);
    c.pPicture = picture.data();
    c.nPictureStride = width * 4;
    c.nPictureWidth = width;
    c.nPictureHeight = height;
    c.nPictureBytesPerPixel = bpp;
    vslConvertYUVToRGB(&c, in.Take(4));
}

VSLPCMFormat Format(Input& in) {
    VSLPCMFormat f{};
    f.nChannels = uint16_t(in.Take(4));
    f.wBitsPerSample = uint16_t(in.Take(3) == 0 ? in.Take(33) : (in.Take(2) ? 16 : 8));
    static const uint32_t kRates[] = {0, 1, 8000, 11025, 22050, 44100, 48000, 96000};
    f.nSamplesPerSec = kRates[in.Take(8)];
    return f;
}

void Sound(Input& in) {
    const VSLPCMFormat src = Format(in), dst = Format(in);
    const uint32_t nSrc = in.Take(300), nDst = in.Take(300);
    // Room for 2 channels of 16 bits; a format the kernels refuse never reads.
    std::vector<uint8_t> s = in.Bytes(size_t(nSrc) * 4), d(size_t(nDst) * 4 + 4);
    vslConvertPCM(&dst, d.data(), &src, s.data(), nSrc, nDst);
    // Converting in place (through a copy of the source) gives the same bytes
    // as converting into a separate buffer.
    if (!s.empty()) {
        std::vector<uint8_t> shared(s.size() > d.size() ? s.size() : d.size());
        std::memcpy(shared.data(), s.data(), s.size());
        std::vector<uint8_t> apart = shared;
        vslConvertPCM(&dst, shared.data(), &src, shared.data(), nSrc, nDst);
        vslConvertPCM(&dst, apart.data(), &src, s.data(), nSrc, nDst);
        if (shared != apart)
            __builtin_trap();
    }
    const float volumes[2] = {float(int32_t(in.Take(0))) / 65536.0f,
                              float(int32_t(in.Take(0))) / 1e9f};
    const uint32_t nMix = nSrc < nDst ? nSrc : nDst;
    const float other[2] = {volumes[1], volumes[0]};
    // The mixing with and without the SSE2 bit must give the same bytes.
    const uint32_t word = vslEnabledProcessorType;
    std::vector<uint8_t> vector = d;
    vslEnabledProcessorType = word | VSL_PROCESSOR_SSE2;
    vslMixPCM(&dst, vector.data(), s.data(), volumes, nMix);
    vslRemixPCM(&dst, vector.data(), s.data(), volumes, other, nMix);
    vslEnabledProcessorType = word & ~uint32_t(VSL_PROCESSOR_SSE2);
    vslMixPCM(&dst, d.data(), s.data(), volumes, nMix);
    vslRemixPCM(&dst, d.data(), s.data(), volumes, other, nMix);
    vslEnabledProcessorType = word;
    if (vector != d)
        __builtin_trap();
    vslFillSilence(&dst, d.data(), nDst);
    int64_t rem;
    vslConvertSampleCount(&dst, &src, in.Take(0), int32_t(in.Take(2)), &rem);
}

// A block of rows of any motion kernel (numbers past the last included) from
// a reference of 40 by 24 pixels read from the input: every form gives the
// bits of the row kernel called row by row in the plain form.
void Motion(Input& in) {
    constexpr intptr_t kLine = 40 * 4;
    std::vector<uint8_t> ref = in.Bytes(size_t(kLine) * 24);
    const uint32_t x = in.Take(24), y = in.Take(8);
    const uint32_t nKernel = in.Take(16);
    const int32_t nRows = int32_t(in.Take(17));
    const intptr_t nDest = in.Take(2) == 0 ? 64 : 80;
    const std::vector<uint8_t> start = in.Bytes(size_t(nDest) * 16);
    const uint8_t* s = ref.data() + y * kLine + x * 4;
    const int32_t nBest = vslSetMotionKernelFormForTesting(0);
    std::vector<uint8_t> expected = start;
    const uint8_t* pEnd = s;
    if (nKernel < 14) {
        const PFN_VSL_MOTION_KERNEL pfn = nKernel < 12
                                              ? vslMotionKernelTable[nKernel]
                                              : vslMotionVerticalFirstKernels[nKernel - 12];
        for (int32_t row = 0; row < nRows; ++row)
            pEnd = pfn(pEnd, kLine, expected.data() + row * nDest);
    }
    for (int32_t form = 0; form <= nBest; ++form) {
        vslSetMotionKernelFormForTesting(form);
        std::vector<uint8_t> block = start;
        if (vslMotionBlock(s, kLine, block.data(), nDest, nRows, nKernel) != pEnd ||
            block != expected)
            __builtin_trap();
    }
    vslSetMotionKernelFormForTesting(2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vslBuildCosineTables();
    Input in(data, size);
    const uint32_t saved = vslEnabledProcessorType;
    vslEnabledProcessorType = kWords[in.Take(3)];
    switch (in.Take(4)) {
        case 0:
            Lossless(in);
            break;
        case 1:
            Lossy(in);
            break;
        case 3:
            Motion(in);
            break;
        default:
            Sound(in);
            break;
    }
    vslEnabledProcessorType = saved;
    return 0;
}
