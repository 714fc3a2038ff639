// PCM kernels: frame counts, conversion, mixing, remixing and silence, with
// scalar references of the mixing formulas.
#include "common/kernels/codec/vsl_codec_sound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "common/kernels/vsl_processor.h"
#include "support/processor_word.h"

namespace {

using QgxTest::ProcessorWord;

// Builds a descriptor from three values and derives the rest, so 2 channels of 16 bits at 44100 Hz
// give 4 bytes per frame and 176400 bytes per second. Nothing is checked here, which lets the
// refusal tests build 24-bit, three-channel and six-channel formats with it.
VSLPCMFormat Format(uint16_t channels, uint16_t bits, uint32_t rate) {
    VSLPCMFormat f{};
    f.wFormatTag = 1;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = uint16_t(channels * bits / 8);
    // Reads nBlockAlign, so it has to come after the line that sets it.
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

// Factors are 16.16 fixed point, with 0x10000 as full volume and larger volumes held there. The
// expected values fit a rounding to four significant bits: 0.3 is 1.2 / 4, which goes to 1.25 / 4
// = 0.3125, or 0x5000, and 0.99 goes up to 1.0.
TEST(CodecSound, VolumeFactors) {
    const struct {
        float volume;
        int32_t factor;
    } cases[] = {
        {0.3f, 0x5000},  {1.5f, 0x10000}, {1e-9f, 0},       {0.0f, 0},      {-0.3f, -0x5000},
        {1.0f, 0x10000}, {0.5f, 0x8000},  {0.99f, 0x10000}, {0.2f, 0x3400},  // 0.2 rounds to
                                                                             // 0.203125
    };
    for (const auto& c : cases)
        EXPECT_EQ(vslVolumeFactor(c.volume), c.factor) << c.volume;
}

TEST(CodecSound, SampleCounts) {
    // Only the rates matter to the expected counts; channels and bits differ between these formats
    // without entering the results.
    const VSLPCMFormat k8 = Format(1, 8, 8000), k22 = Format(1, 8, 22050),
                       k44 = Format(2, 16, 44100), k192 = Format(2, 16, 192000),
                       k1 = Format(1, 8, 1), none = Format(1, 8, 0);
    const struct {
        const VSLPCMFormat *dst, *src;
        uint32_t count;
        // Nonzero rounds the frame count down, zero rounds it up. For 3 frames from 44100 to 22050
        // Hz the product 66150 holds 44100 once with 22050 left: rounding down gives 1 and 22050,
        // rounding up gives 2 and 22049.
        int32_t down;
        uint64_t result;
        int64_t remainder;
    } cases[] = {
        {&k44, &k22, 100, 1, 200, 0},
        {&k22, &k44, 3, 1, 1, 22050},
        {&k22, &k44, 3, 0, 2, 22049},
        {&k22, &k44, 2, 0, 1, -1},   // exact: the remainder minus 1
        {&k8, &k44, 1, 1, 1, 8000},  // 0 frames become 1
        {&k8, &k44, 0, 1, 0, 0},
        // The product needs more than 32 bits.
        {&k192, &k1, 0xFFFFFFFFu, 1, 0xFFFFFFFFull * 192000, 0},
        {&k44, &none, 10, 1, 0, 0},
    };
    for (const auto& c : cases) {
        // No case expects 99, so the call has to write the remainder on each path, including the
        // ones for zero frames and a source rate of zero.
        int64_t rem = 99;
        EXPECT_EQ(vslConvertSampleCount(c.dst, c.src, c.count, c.down, &rem), c.result);
        EXPECT_EQ(rem, c.remainder);
    }
}

// The count is in frames, so 3 stereo 16-bit frames clear 12 bytes and leave byte 12 as it was.
// Silence is 0 for signed 16-bit samples but 0x80, the midpoint, for unsigned 8-bit ones.
TEST(CodecSound, FillSilence) {
    uint8_t buf[16];
    std::memset(buf, 0x55, sizeof(buf));
    const VSLPCMFormat s16 = Format(2, 16, 44100), m8 = Format(1, 8, 8000);
    ASSERT_EQ(vslFillSilence(&s16, buf, 3), 0);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(buf[i], 0);
    EXPECT_EQ(buf[12], 0x55);
    ASSERT_EQ(vslFillSilence(&m8, buf, 2), 0);
    EXPECT_EQ(buf[0], 0x80);
    EXPECT_EQ(buf[1], 0x80);
    // The 0 is left over from the first fill; the second one covers 2 bytes and must stop before
    // this one.
    EXPECT_EQ(buf[2], 0);
    // One format has a bad sample size and the other a bad channel count, so each check is met on
    // its own. The result 3 marks a refusal, for a null format too.
    const VSLPCMFormat bad24 = Format(2, 24, 44100), bad3 = Format(3, 16, 44100);
    EXPECT_EQ(vslFillSilence(&bad24, buf, 1), 3);
    EXPECT_EQ(vslFillSilence(&bad3, buf, 1), 3);
    EXPECT_EQ(vslFillSilence(nullptr, buf, 1), 3);
}

std::vector<int16_t> Convert(const VSLPCMFormat& dst, const VSLPCMFormat& src,
                             const std::vector<uint8_t>& in, uint32_t nSrcFrames,
                             uint32_t nDstFrames) {
    // The 8 extra bytes of 0xEE are a guard: the conversion must write exactly nDstFrames frames
    // and leave them untouched. The checks in this helper are EXPECT ones because ASSERT needs a
    // function that returns void.
    std::vector<uint8_t> out(size_t(nDstFrames) * dst.nBlockAlign + 8, 0xEE);
    EXPECT_EQ(vslConvertPCM(&dst, out.data(), &src, in.data(), nSrcFrames, nDstFrames), 0);
    for (size_t i = size_t(nDstFrames) * dst.nBlockAlign; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xEE);
    std::vector<int16_t> v;
    if (dst.wBitsPerSample == 16) {
        v.resize(size_t(nDstFrames) * dst.nChannels);
        std::memcpy(v.data(), out.data(), v.size() * 2);
    } else {
        // 8-bit samples are widened as unsigned values from 0 to 255, not centred on zero, so one
        // vector type serves both sample sizes.
        for (size_t i = 0; i < size_t(nDstFrames) * dst.nChannels; ++i)
            v.push_back(out[i]);
    }
    return v;
}

// 0x80 becomes 0 and 0xFF becomes (255 - 128) * 256 = 32512. The frame between them is the mean,
// 16256, and after the last source frame there is nothing to interpolate towards, so it is
// repeated. Both output channels take the mono value.
TEST(CodecSound, ConvertEightBitMonoToSixteenBitStereoAtTwiceTheRate) {
    const VSLPCMFormat src = Format(1, 8, 22050), dst = Format(2, 16, 44100);
    const std::vector<int16_t> out = Convert(dst, src, {0x80, 0xFF}, 2, 4);
    EXPECT_EQ(out, (std::vector<int16_t>{0, 0, 16256, 16256, 32512, 32512, 32512, 32512}));
}

// Two rows need working out. Halving the rate turns -1 and -4 into -5 >> 1 = -3, since the shift
// rounds towards minus infinity. At four times the rate the step from 0 to -6 is (-6 >> 2) + 1 =
// -1, the 1 being the last bit shifted out; adding it repeatedly gives 0, -1, -2, -3, and then the
// next source frame, -6, is taken as it is.
TEST(CodecSound, ConvertCases) {
    const struct {
        VSLPCMFormat dst, src;
        // Raw bytes with the low byte first, so the pair 0xFA, 0xFF is the 16-bit sample -6.
        std::vector<uint8_t> in;
        uint32_t nSrc, nDst;
        std::vector<int16_t> out;
    } cases[] = {
        // Same format: copied, frames beyond the source repeat its last.
        {Format(1, 8, 8000), Format(1, 8, 8000), {1, 2}, 2, 3, {1, 2, 2}},
        // Stereo 16 to mono 8: ((L + R) >> 9) + 128.
        {Format(1, 8, 8000), Format(2, 16, 8000), {0x00, 0x40, 0x00, 0x40}, 1, 1, {128 + 64}},
        // Stereo 16 to mono 16: (L + R) >> 1.
        {Format(1, 16, 8000), Format(2, 16, 8000), {0x10, 0x00, 0x30, 0x00}, 1, 1, {0x20}},
        // Stereo 16 to stereo 8: (s >> 8) + 128.
        {Format(2, 8, 8000), Format(2, 16, 8000), {0x00, 0x80, 0xFF, 0x7F}, 1, 1, {0, 255}},
        // Half the rate: pairs averaged, sum >> 1.
        {Format(1, 16, 4000),
         Format(1, 16, 8000),
         {1, 0, 4, 0, 0xFF, 0xFF, 0xFC, 0xFF},
         4,
         2,
         {2, -3}},
        // Four times the rate: negative steps round as the shift does, plus
        // the last bit shifted out.
        {Format(1, 16, 32000),
         Format(1, 16, 8000),
         {0, 0, 0xFA, 0xFF},
         2,
         6,
         {0, -1, -2, -3, -6, -6}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Convert(c.dst, c.src, c.in, c.nSrc, c.nDst), c.out);
}

// Reference of the general ratio: 16.16 position, 12-bit fraction.
TEST(CodecSound, ConvertOtherRatiosInterpolate) {
    const VSLPCMFormat src = Format(1, 16, 44100), dst = Format(1, 16, 48000);
    std::mt19937 rng(3);
    std::vector<int16_t> samples(441);
    for (auto& s : samples)
        s = int16_t(rng());
    std::vector<uint8_t> in(samples.size() * 2);
    std::memcpy(in.data(), samples.data(), in.size());
    const uint32_t nDst = 480;
    const std::vector<int16_t> out = Convert(dst, src, in, 441, nDst);
    // Source frames the output spans, rounded up: 480 * 44100 / 48000 is exactly 441, the number
    // supplied.
    const uint64_t nNeeded = (uint64_t(nDst) * 44100 + 47999) / 48000;
    // The step is truncated: 441 * 65536 / 480 is 60211.2 and becomes 60211. The reference must
    // take it from nNeeded in this way, as a differently rounded step would drift over the 480
    // frames.
    const uint64_t inc = (nNeeded << 16) / nDst;
    for (uint32_t j = 0; j < nDst; ++j) {
        const uint64_t pos = inc * j;
        const uint64_t i = pos >> 16;
        // The clamp matters at the end. Frame 479 lies at 60211 * 479, which is past source frame
        // 440, and its right neighbour would be index 441, one beyond the vector.
        const int32_t a = samples[i], b = samples[std::min<uint64_t>(i + 1, nNeeded - 1)];
        // Dropping the low 4 bits leaves a weight from 0 to 4095, so its product with a difference
        // of up to 65535 still fits in 32 bits.
        const int32_t f = int32_t((pos & 0xFFFF) >> 4);
        const int32_t expect = (pos & 0xFFFF) ? a + ((f * (b - a)) >> 12) : a;
        ASSERT_EQ(out[j], int16_t(expect)) << j;
    }
}

// An unsupported format is refused on either side, and so is a null destination with good formats.
TEST(CodecSound, ConvertRefusesOtherFormats) {
    uint8_t buf[8] = {};
    const VSLPCMFormat ok = Format(2, 16, 44100), bad = Format(2, 24, 44100),
                       six = Format(6, 16, 44100);
    EXPECT_EQ(vslConvertPCM(&ok, buf, &bad, buf, 1, 1), 3);
    EXPECT_EQ(vslConvertPCM(&bad, buf, &ok, buf, 1, 1), 3);
    EXPECT_EQ(vslConvertPCM(&ok, buf, &six, buf, 1, 1), 3);
    EXPECT_EQ(vslConvertPCM(&ok, nullptr, &ok, buf, 1, 1), 3);
}

// The mixing formulas written out per sample.
int32_t MixReference16(int32_t d, int32_t s, int32_t g, bool stereo, bool mmx, bool whole) {
    // The formulas differ in what they truncate, so each path needs its own. With g = 0x5000 and s
    // = 101 the MMX form gives 7 * 2 * 2 = 28, the others 31. With g = 0x10000 and s = 1 the
    // stereo form loses the low bit and gives 0, the mono form gives 1. Halving s or g first keeps
    // the product within 32 bits even for -32768 times -0x10000.
    int32_t add;
    // Tested first because the full-volume case adds the source unscaled, whichever of the other
    // formulas would apply. In the MMX form the outer clamp acts for s = -32768 with g = -0x10000,
    // where 8192 * 2 * 2 = 32768 becomes 32767.
    if (whole)
        add = s;
    else if (mmx)
        add = std::clamp(std::clamp(((s * (g >> 2)) >> 16) * 2, -32768, 32767) * 2, -32768, 32767);
    else
        add = stereo ? ((s >> 1) * g) >> 15 : ((g >> 1) * s) >> 15;
    return std::clamp(d + add, -32768, 32767);
}

// The parameter is the processor word each test runs under; zero selects the plain formulas.
class CodecSoundSets : public testing::TestWithParam<uint32_t> {};

TEST_P(CodecSoundSets, MixAgreesWithTheFormulas) {
    ProcessorWord word(GetParam());
    const bool mmx = GetParam() != 0;
    std::mt19937 rng(7);
    for (uint16_t channels : {1, 2}) {
        for (const auto& vol : {std::pair{0.3f, 0.7f}, std::pair{1.0f, 1.0f},
                                std::pair{-0.5f, 0.25f}, std::pair{0.0f, 0.0f}}) {
            const VSLPCMFormat f16 = Format(channels, 16, 44100), f8 = Format(channels, 8, 44100);
            const float volumes[2] = {vol.first, vol.second};
            // Mono uses only the first volume. Its second factor is set to zero so that the test
            // for "both zero" below depends on the first alone.
            const int32_t g[2] = {vslVolumeFactor(vol.first),
                                  vslVolumeFactor(channels == 2 ? vol.second : 0.0f)};
            const size_t n = 64 * channels;
            std::vector<int16_t> d(n), s(n);
            for (size_t i = 0; i < n; ++i) {
                d[i] = int16_t(rng());
                s[i] = int16_t(rng());
            }
            // Mixing works in place, so the expected result starts from a copy taken before the
            // call.
            std::vector<int16_t> expect = d;
            // Both channels have to reach the threshold, and only in stereo. Of the pairs above
            // only 1.0 with 1.0 does, at 65536; mono at full volume still goes through its scaled
            // formula.
            const bool whole = channels == 2 && g[0] >= 65520 && g[1] >= 65520;
            for (size_t i = 0; i < n && (g[0] || g[1]); ++i)
                expect[i] = int16_t(MixReference16(d[i], s[i], g[channels == 2 ? i & 1 : 0],
                                                   channels == 2, mmx, whole));
            ASSERT_EQ(vslMixPCM(&f16, d.data(), s.data(), volumes, 64), 0);
            EXPECT_EQ(d, expect) << channels << " " << vol.first;

            std::vector<uint8_t> d8(n), s8(n);
            for (size_t i = 0; i < n; ++i) {
                d8[i] = uint8_t(rng());
                s8[i] = uint8_t(rng());
            }
            std::vector<uint8_t> expect8 = d8;
            // Only the source is centred, as the destination already carries the offset of 128.
            // With g = 0x5000 and s = 0xFF the amount added is (127 * 20480) >> 16 = 39, so 0x80
            // becomes 167. The same formula holds with and without MMX.
            for (size_t i = 0; i < n && (g[0] || g[1]); ++i)
                expect8[i] = uint8_t(std::clamp(
                    d8[i] + ((g[channels == 2 ? i & 1 : 0] * (int32_t(s8[i]) - 128)) >> 16), 0,
                    255));
            ASSERT_EQ(vslMixPCM(&f8, d8.data(), s8.data(), volumes, 64), 0);
            EXPECT_EQ(d8, expect8);
        }
    }
}

// The 16-bit sums, 64767 and -64768, lie far outside the range and must stop at its ends instead
// of wrapping. The 8-bit sum is 128 + 127 = 255.
TEST_P(CodecSoundSets, MixSaturates) {
    ProcessorWord word(GetParam());
    const VSLPCMFormat f = Format(2, 16, 44100);
    int16_t d[2] = {32000, -32000};
    const int16_t s[2] = {32767, -32768};
    const float one[2] = {1.0f, 1.0f};
    ASSERT_EQ(vslMixPCM(&f, d, s, one, 1), 0);
    EXPECT_EQ(d[0], 32767);
    EXPECT_EQ(d[1], -32768);
    uint8_t d8[1] = {0x80};
    const uint8_t s8[1] = {0xFF};
    const VSLPCMFormat m8 = Format(1, 8, 8000);
    ASSERT_EQ(vslMixPCM(&m8, d8, s8, one, 1), 0);
    EXPECT_EQ(d8[0], 255);
}

TEST_P(CodecSoundSets, RemixByTheChangeOfVolume) {
    ProcessorWord word(GetParam());
    const VSLPCMFormat f = Format(2, 16, 44100);
    std::mt19937 rng(9);
    std::vector<int16_t> src(32), base(32);
    for (size_t i = 0; i < 32; ++i) {
        // Samples stay between -10000 and 9999, so at the volumes below no sum reaches the 16-bit
        // limits and clamping cannot hide a difference between the passes.
        src[i] = int16_t(rng() % 20000 - 10000);
        base[i] = int16_t(rng() % 20000 - 10000);
    }
    // Equal sets: nothing.
    {
        std::vector<int16_t> d = base;
        // The comparison is on rounded factors, not on the floats, so a change too small to alter
        // a factor leaves the buffer alone.
        const float a[2] = {0.3f, 0.3f}, b[2] = {0.31f, 0.3f};  // both round to 0.3125
        ASSERT_EQ(vslRemixPCM(&f, d.data(), src.data(), a, b, 16), 0);
        EXPECT_EQ(d, base);
    }
    // An exact difference: one pass with it.
    {
        std::vector<int16_t> d = base, expect = base;
        // The first set is the new volume and the second the old one, so the pass adds a - b: 0.25
        // on the left and 0.5 on the right.
        const float a[2] = {0.5f, 0.75f}, b[2] = {0.25f, 0.25f}, diff[2] = {0.25f, 0.5f};
        ASSERT_EQ(vslRemixPCM(&f, d.data(), src.data(), a, b, 16), 0);
        ASSERT_EQ(vslMixPCM(&f, expect.data(), src.data(), diff, 16), 0);
        EXPECT_EQ(d, expect);
    }
    // A difference with more bits: -B, then A.
    {
        std::vector<int16_t> d = base, expect = base;
        // The rounded volumes are 0.3125 and 0.1015625. Their difference, 0.2109375, needs five
        // significant bits and so has no exact factor. Each pass truncates separately, so the
        // expected bytes come from two passes in this order.
        const float a[2] = {0.3f, 0.3f}, b[2] = {0.1f, 0.1f}, minusB[2] = {-0.1f, -0.1f};
        ASSERT_EQ(vslRemixPCM(&f, d.data(), src.data(), a, b, 16), 0);
        ASSERT_EQ(vslMixPCM(&f, expect.data(), src.data(), minusB, 16), 0);
        ASSERT_EQ(vslMixPCM(&f, expect.data(), src.data(), a, 16), 0);
        EXPECT_EQ(d, expect);
    }
    const VSLPCMFormat bad = Format(2, 24, 44100);
    // Equal volumes would leave a supported format unchanged with result 0; here the refusal of
    // the format has to win.
    const float v[2] = {1, 1};
    EXPECT_EQ(vslRemixPCM(&bad, base.data(), src.data(), v, v, 1), 3);
    EXPECT_EQ(vslMixPCM(&bad, base.data(), src.data(), v, 1), 3);
}

INSTANTIATE_TEST_SUITE_P(Sets, CodecSoundSets,
                         testing::Values(0u, uint32_t(VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE |
                                                      VSL_PROCESSOR_SSE2)),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             // The name becomes part of the test's name, so it has to be unique
                             // within the suite and made of letters, digits or underscores.
                             return std::string(info.param ? "mmx" : "plain");
                         });

}  // namespace

// The SSE2 mixing stands in for the scalar formulas: with and without the
// SSE2 bit, the mixing and remixing give the same bytes for every format, with
// and without the MMX formula, over random and extreme samples, volumes at
// their edges (full, negative full, tiny, zero) and counts that leave a
// scalar tail.
TEST(CodecSound, VectorMixingMatchesTheScalarForms) {
    // The fixed seed repeats the same sequence on each run, so a failing combination comes back.
    std::mt19937 rng(11);
    // The draws below use the lengths of these three tables as literals, 14, 7 and 9, which must
    // change along with the entries.
    const float kVolumes[] = {1.0f, -1.0f, 0.0f,  0.5f,   -0.5f,    0.3f,    0.9999f,
                              2.0f, -3.0f, 1e-5f, -1e-5f, 0.96875f, 0.0625f, -0.75f};
    const uint8_t kEdges8[] = {0, 1, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
    const int16_t kEdges16[] = {-32768, -32767, -16384, -1, 0, 1, 16383, 32766, 32767};
    for (uint32_t scalarWord : {0u, uint32_t(VSL_PROCESSOR_MMX)}) {
        for (uint16_t channels : {1, 2}) {
            for (uint16_t bits : {8, 16}) {
                const VSLPCMFormat f = Format(channels, bits, 44100);
                for (int round = 0; round < 60; ++round) {
                    // The first four rounds fix the counts at 1 to 4 frames, so the shortest runs
                    // are covered for each format; later rounds draw 1 to 77.
                    const uint32_t nFrames = round < 4 ? round + 1 : 1 + rng() % 77;
                    const size_t nBytes = size_t(nFrames) * channels * bits / 8;
                    std::vector<uint8_t> d(nBytes), s(nBytes);
                    const bool edges = round % 3 == 0;
                    for (size_t i = 0; i < nBytes; i += bits / 8) {
                        if (bits == 8) {
                            d[i] = edges ? kEdges8[rng() % 7] : uint8_t(rng());
                            s[i] = edges ? kEdges8[rng() % 7] : uint8_t(rng());
                        } else {
                            const int16_t a = edges ? kEdges16[rng() % 9] : int16_t(rng());
                            const int16_t b = edges ? kEdges16[rng() % 9] : int16_t(rng());
                            std::memcpy(&d[i], &a, 2);
                            std::memcpy(&s[i], &b, 2);
                        }
                    }
                    const float va[2] = {kVolumes[rng() % 14], kVolumes[rng() % 14]};
                    // Odd rounds halve the first old volume, which favours differences that are
                    // exact, such as 0.5 - 0.25, and so the single-pass remix. Even rounds draw it
                    // independently.
                    const float vb[2] = {round % 2 ? va[0] * 0.5f : kVolumes[rng() % 14],
                                         kVolumes[rng() % 14]};
                    std::vector<uint8_t> scalar = d, vector = d, scalarRemix = d, vectorRemix = d;
                    {
                        // The braces end the life of this object before the next one is made, so
                        // the two processor words never overlap.
                        ProcessorWord word(scalarWord);
                        ASSERT_EQ(vslMixPCM(&f, scalar.data(), s.data(), va, nFrames), 0);
                        ASSERT_EQ(vslRemixPCM(&f, scalarRemix.data(), s.data(), va, vb, nFrames),
                                  0);
                    }
                    {
                        // The MMX bit is kept as in the scalar run. It selects the formula, so
                        // changing it here would compare two different roundings.
                        ProcessorWord word(scalarWord | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2);
                        ASSERT_EQ(vslMixPCM(&f, vector.data(), s.data(), va, nFrames), 0);
                        ASSERT_EQ(vslRemixPCM(&f, vectorRemix.data(), s.data(), va, vb, nFrames),
                                  0);
                    }
                    ASSERT_EQ(vector, scalar) << scalarWord << " " << channels << " " << bits << " "
                                              << va[0] << " " << va[1] << " " << nFrames;
                    ASSERT_EQ(vectorRemix, scalarRemix)
                        << scalarWord << " " << channels << " " << bits << " " << va[0] << " "
                        << vb[0] << " " << nFrames;
                }
            }
        }
    }
}

// Rates of other ratios convert straight from the source when it and the
// destination are apart, and through a copy of the source when they overlap:
// both give the same bytes for every pairing of formats.
TEST(CodecSound, DirectInterpolationMatchesTheBufferedOne) {
    std::mt19937 rng(13);
    const std::pair<uint32_t, uint32_t> kRates[] = {{44100, 48000}, {48000, 44100}, {8000, 11025},
                                                    {22050, 16000}, {44100, 32000}, {7, 3}};
    for (uint16_t sc : {1, 2})
        for (uint16_t sb : {8, 16})
            for (uint16_t dc : {1, 2})
                for (uint16_t db : {8, 16})
                    for (const auto& [from, to] : kRates) {
                        const VSLPCMFormat src = Format(sc, sb, from), dst = Format(dc, db, to);
                        // The counts are drawn independently of the rates, so the output may ask
                        // for more than the source holds. From 7 to 3 Hz, 200 output frames span
                        // 467 source frames while at most 200 exist.
                        const uint32_t nSrc = 1 + rng() % 200, nDst = 1 + rng() % 200;
                        const size_t srcBytes = size_t(nSrc) * sc * sb / 8;
                        const size_t dstBytes = size_t(nDst) * dc * db / 8;
                        std::vector<uint8_t> in(srcBytes);
                        // About a third of the bytes are forced to 0x00 or 0xFF, which makes large
                        // jumps between neighbouring samples more frequent.
                        for (auto& b : in)
                            b = uint8_t(rng() % 3 == 0 ? (rng() & 1 ? 0xFF : 0x00) : rng());
                        std::vector<uint8_t> apart(dstBytes);
                        ASSERT_EQ(vslConvertPCM(&dst, apart.data(), &src, in.data(), nSrc, nDst),
                                  0);
                        // Holds the source first and the result afterwards, both from its start,
                        // so it needs the larger of the two sizes.
                        std::vector<uint8_t> shared(std::max(srcBytes, dstBytes));
                        std::memcpy(shared.data(), in.data(), srcBytes);
                        ASSERT_EQ(
                            vslConvertPCM(&dst, shared.data(), &src, shared.data(), nSrc, nDst), 0);
                        // When the result is shorter than the source, old source bytes remain
                        // behind it; they are cut off because the vector comparison also covers
                        // the length.
                        shared.resize(dstBytes);
                        ASSERT_EQ(apart, shared) << sc << sb << dc << db << " " << from << ">" << to
                                                 << " " << nSrc << ">" << nDst;
                    }
}
