#include "common/media/movie/mgl_sound_decoder.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "common/base/codec/codec_test_support.h"
#include "support/movie_writer.h"
#include "support/temp_directory.h"

using namespace Orvix;
using codec_test::MemoryInput;
using MovieWriter::Bytes;

namespace {

MGL_SOUND_INFO Info(uint32_t nTransformation, int32_t nArchitecture, uint32_t nChannels,
                    uint32_t nDegree = 10, uint32_t nBits = 16, uint32_t nLapped = 1) {
    return MGL_SOUND_INFO{0, nTransformation, nArchitecture, nChannels, 44100, 0, nDegree,
                          0, nLapped,         nBits};
}

// Decodes one packet body; the output gets guard bytes after the samples.
struct Decoded {
    int nResult;
    Bytes samples;
    bool bGuardIntact;
};

Decoded DecodePacket(MGLSoundDecoder& decoder, const Bytes& body, uint32_t nSamples, bool bKey) {
    const MGL_SOUND_INFO& info = decoder.GetInfo();
    const size_t nBytes = size_t(nSamples) * info.m_nChannels * (info.m_nBitsPerSample / 8);
    Bytes out(nBytes + 64, 0xA5);
    MemoryInput in(body);
    MGLDecodeBitStream bits(0x4000);
    bits.AttachInputStream(&in);
    MGL_SOUND_PACKET packet{bKey ? MGL_SOUND_PACKET_KEY : 0u, nSamples};
    Decoded d;
    d.nResult = decoder.Decode(&bits, packet, out.data());
    d.bGuardIntact =
        std::all_of(out.begin() + long(nBytes), out.end(), [](uint8_t b) { return b == 0xA5; });
    out.resize(nBytes);
    d.samples = out;
    return d;
}

// Sound made by sox at test time: a sweep (with a steady tone on the second
// channel), 16-bit, at 44.1 kHz.
std::vector<int16_t> SoxSound(uint32_t nChannels, uint32_t nFrames) {
    qgx_test::TempDirectory dir;
    const std::string path = dir / "sound.raw";
    char command[512];
    std::snprintf(
        command, sizeof(command),
        "sox -r 44100 -c %u -n -r 44100 -c %u -b 16 -e signed-integer -t raw '%s' synth %us "
        "sine 200-3000 %s vol 0.6 2>/dev/null",
        nChannels, nChannels, path.c_str(), nFrames, nChannels == 2 ? "sine 440" : "");
    EXPECT_EQ(std::system(command), 0);
    Bytes raw = codec_test::ReadFileBytes(path);
    std::vector<int16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    EXPECT_EQ(samples.size(), size_t(nFrames) * nChannels);
    return samples;
}

double SnrDb(const std::vector<int16_t>& a, const int16_t* b) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        signal += double(a[i]) * a[i];
        noise += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    }
    return noise == 0 ? 999.0 : 10.0 * std::log10(signal / noise);
}

}  // namespace

TEST(MGLSoundDecoder, InitializeChecksTheRecord) {
    struct Case {
        MGL_SOUND_INFO info;
        int nExpected;
    };
    const Case cases[] = {
        {Info(5, -16, 2), 0},
        {Info(0x105, -1, 1), 0},
        {Info(5, -2, 1, 8), 0},
        {Info(5, -4, 2, 12), 0},
        {Info(5, -16, 1, 13), 1},         // subband degree 13
        {Info(5, -16, 1, 7), 1},          // subband degree 7
        {Info(5, -16, 1, 10, 8), 1},      // 8 bits in a transform kind
        {Info(5, -16, 1, 10, 16, 2), 1},  // lapped degree 2
        {Info(5, -3, 1), 1},
        {Info(5, -16, 3), 1},
        {Info(0x03020000, -4, 2, 0, 8), 0},
        {Info(0x03020000, -4, 1, 0, 16), 0},
        {Info(0x03020000, -1, 1, 0, 16), 1},  // the lossless kind takes only -4
        {Info(0x03020000, -4, 1, 0, 24), 1},
        {Info(4, -16, 1), 1},
    };
    for (const Case& c : cases) {
        MGLSoundDecoder d;
        EXPECT_EQ(d.Initialize(c.info), c.nExpected)
            << c.info.m_nTransformation << " " << c.info.m_nArchitecture << " "
            << c.info.m_nChannels << " " << c.info.m_nSubbandDegree;
    }
    MGLSoundDecoder d;
    EXPECT_STREQ(d.GetClassName(), "Orvix::MGLSoundDecoder");
    // Not initialised: nothing decodes.
    EXPECT_EQ(DecodePacket(d, Bytes(16, 0), 4, true).nResult, 1);
}

// Lossless bytes coded with the adaptive Huffman byte coder (mode 1).
Bytes HuffmanBytes(const Bytes& data) {
    codec_test::MemoryOutput out;
    MGLEncodeBitStream bits(0x4000);
    bits.AttachOutputStream(&out);
    codec_test::HuffmanEncoder enc(bits, 1);
    enc.Encode(data);
    bits.Flush();
    return out.m_data;
}

TEST(MGLSoundDecoder, LosslessRunningSumsAndPlanes) {
    {
        MGLSoundDecoder d;
        ASSERT_EQ(d.Initialize(Info(0x03020000, -4, 1, 0, 8)), 0);
        Decoded r = DecodePacket(d, HuffmanBytes({1, 1, 1}), 3, true);
        ASSERT_EQ(r.nResult, 0);
        EXPECT_EQ(r.samples, (Bytes{1, 2, 3}));
        EXPECT_TRUE(r.bGuardIntact);
    }
    {
        // High plane 0x00, low plane 0xFF: a difference of -1, integrated
        // twice: -1, -3, -6.
        MGLSoundDecoder d;
        ASSERT_EQ(d.Initialize(Info(0x03020000, -4, 1, 0, 16)), 0);
        Decoded r = DecodePacket(d, HuffmanBytes({0, 0, 0, 0xFF, 0xFF, 0xFF}), 3, true);
        ASSERT_EQ(r.nResult, 0);
        const int16_t* s = reinterpret_cast<const int16_t*>(r.samples.data());
        EXPECT_EQ(s[0], -1);
        EXPECT_EQ(s[1], -3);
        EXPECT_EQ(s[2], -6);
    }
    {
        // No data, and a continued packet before any key packet.
        MGLSoundDecoder d;
        ASSERT_EQ(d.Initialize(Info(0x03020000, -4, 2, 0, 8)), 0);
        EXPECT_EQ(DecodePacket(d, Bytes{}, 2, true).nResult, 1);
        MGLSoundDecoder e;
        ASSERT_EQ(e.Initialize(Info(0x03020000, -4, 1, 0, 8)), 0);
        EXPECT_EQ(DecodePacket(e, HuffmanBytes({1, 1, 1}), 3, false).nResult, 1);
    }
}

TEST(MGLSoundDecoder, LosslessRoundTripsExactly) {
    for (uint32_t nBits : {8u, 16u}) {
        for (uint32_t c : {1u, 2u}) {
            std::vector<int16_t> pcm = SoxSound(c, 5000);
            Bytes input;
            if (nBits == 8) {
                for (int16_t v : pcm) {
                    input.push_back(uint8_t((v >> 8) + 128));
                }
            } else {
                input.resize(pcm.size() * 2);
                std::memcpy(input.data(), pcm.data(), input.size());
            }
            MGL_SOUND_INFO info = Info(0x03020000, -4, c, 0, nBits);
            MovieWriter::SoundEncoder enc(info, {});
            MGLSoundDecoder d;
            ASSERT_EQ(d.Initialize(info), 0);
            const uint32_t nBytesPerFrame = c * nBits / 8;
            uint32_t nDone = 0;
            int nPacket = 0;
            for (uint32_t nCount : {1000u, 1u, 1999u, 2000u}) {
                const bool bKey = nPacket++ % 3 == 0;
                Bytes recon;
                Bytes body = enc.EncodePacket(input.data() + size_t(nDone) * nBytesPerFrame, nCount,
                                              bKey, &recon);
                Decoded r = DecodePacket(d, body, nCount, bKey);
                ASSERT_EQ(r.nResult, 0) << nBits << " " << c << " " << nDone;
                EXPECT_TRUE(r.bGuardIntact);
                EXPECT_TRUE(std::equal(r.samples.begin(), r.samples.end(),
                                       input.begin() + long(size_t(nDone) * nBytesPerFrame)))
                    << nBits << " bits, " << c << " channels, at " << nDone;
                nDone += nCount;
            }
        }
    }
}

// Every transform kind with every architecture, with degree codes that change
// inside packets and key and continued packets: the decoder gives the writer's
// reconstruction bit for bit, and the reconstruction is close to the source.
TEST(MGLSoundDecoder, TransformKindsDecodeToTheWritersReconstruction) {
    struct Kind {
        uint32_t nTransformation;
        uint32_t nChannels;
    };
    const Kind kinds[] = {{5, 1}, {5, 2}, {0x105, 1}, {0x105, 2}};
    for (const Kind& kind : kinds) {
        std::vector<int16_t> pcm = SoxSound(kind.nChannels, 12000);
        for (int32_t nArchitecture : {-1, -2, -4, -16}) {
            for (uint32_t nDegree : {8u, 10u, 12u}) {
                MGL_SOUND_INFO info =
                    Info(kind.nTransformation, nArchitecture, kind.nChannels, nDegree);
                MovieWriter::SoundOptions options;
                options.degreeCodes = {0, 0, 1, 2, 2, 3, 0};
                options.fStep = 6.0f;
                options.nWeightFields[5] = 17;
                options.nWeightTop = 1;
                options.nEdgeRotation = 2;
                options.nMiddleRotation = 9;
                MovieWriter::SoundEncoder enc(info, options);
                MGLSoundDecoder d;
                ASSERT_EQ(d.Initialize(info), 0);
                uint32_t nDone = 0;
                int nPacket = 0;
                std::vector<int16_t> all;
                for (uint32_t nCount : {5000u, 1000u, 6000u}) {
                    const bool bKey = nPacket++ != 1;
                    Bytes recon;
                    Bytes body = enc.EncodePacket(pcm.data() + size_t(nDone) * kind.nChannels,
                                                  nCount, bKey, &recon);
                    Decoded r = DecodePacket(d, body, nCount, bKey);
                    ASSERT_EQ(r.nResult, 0) << kind.nTransformation << " " << nArchitecture;
                    EXPECT_TRUE(r.bGuardIntact);
                    EXPECT_EQ(r.samples, recon)
                        << std::hex << kind.nTransformation << std::dec << " ch " << kind.nChannels
                        << " arch " << nArchitecture << " degree " << nDegree << " at " << nDone;
                    const int16_t* s = reinterpret_cast<const int16_t*>(r.samples.data());
                    all.insert(all.end(), s, s + size_t(nCount) * kind.nChannels);
                    nDone += nCount;
                }
                const double dSnr = SnrDb(pcm, all.data());
                // The byte planes carry magnitudes of 128 to 255 only as
                // 127 or 256, which costs the writer's quantiser precision.
                const bool bPlanes = nArchitecture == -1 || nArchitecture == -4;
                EXPECT_GT(dSnr, bPlanes ? 24.0 : 40.0);
                if (nDegree == 10) {
                    std::printf(
                        "UXA 0x%x, %u channel(s), architecture %d, degree %u: SNR %.1f dB\n",
                        kind.nTransformation, kind.nChannels, nArchitecture, nDegree, dSnr);
                }
            }
        }
    }
}

// 1000 samples at degree 10: one block per channel, exactly 1000 samples
// written.
TEST(MGLSoundDecoder, APacketShorterThanABlockWritesExactlyItsSamples) {
    for (uint32_t c : {1u, 2u}) {
        std::vector<int16_t> pcm = SoxSound(c, 1000);
        MGL_SOUND_INFO info = Info(5, -16, c, 10);
        MovieWriter::SoundEncoder enc(info, {});
        MGLSoundDecoder d;
        ASSERT_EQ(d.Initialize(info), 0);
        Bytes recon;
        Bytes body = enc.EncodePacket(pcm.data(), 1000, true, &recon);
        Decoded r = DecodePacket(d, body, 1000, true);
        ASSERT_EQ(r.nResult, 0);
        EXPECT_TRUE(r.bGuardIntact);
        EXPECT_EQ(r.samples, recon);
        EXPECT_GT(SnrDb(pcm, reinterpret_cast<const int16_t*>(r.samples.data())), 30.0);
    }
}

// Damaged and hostile packets: each fails with 1 and writes nothing past the
// output.
TEST(MGLSoundDecoder, BadPacketsFail) {
    std::vector<int16_t> pcm = SoxSound(2, 3000);
    MGL_SOUND_INFO info = Info(5, -16, 2, 8);
    MovieWriter::SoundOptions options;
    options.degreeCodes = {0, 2};
    MovieWriter::SoundEncoder enc(info, options);
    Bytes body = enc.EncodePacket(pcm.data(), 3000, true, nullptr);
    {
        MGLSoundDecoder d;
        ASSERT_EQ(d.Initialize(info), 0);
        EXPECT_EQ(DecodePacket(d, body, 3000, true).nResult, 0);
        // A continued packet needs the models of a key packet first.
        MGLSoundDecoder fresh;
        ASSERT_EQ(fresh.Initialize(info), 0);
        EXPECT_EQ(DecodePacket(fresh, body, 3000, false).nResult, 1);
    }
    struct Case {
        const char* name;
        Bytes body;
        uint32_t nSamples;
    };
    Bytes marker = body;
    marker[0] |= 0x80;
    const Case cases[] = {
        {"first marker bit", marker, 3000},
        {"truncated", Bytes(body.begin(), body.begin() + long(body.size() / 2)), 3000},
        {"empty", Bytes{}, 3000},
        // 10 s at 192 kHz per channel is the most a packet may hold.
        {"too many samples", body, 1920001},
        {"too many samples (32-bit count)", body, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        MGLSoundDecoder d;
        ASSERT_EQ(d.Initialize(info), 0);
        const size_t nBytes = size_t(std::min<uint32_t>(c.nSamples, 4000)) * 4;
        Bytes out(nBytes + 16, 0xA5);
        MemoryInput in(c.body);
        MGLDecodeBitStream bits(0x4000);
        bits.AttachInputStream(&in);
        const MGL_SOUND_PACKET packet{MGL_SOUND_PACKET_KEY, c.nSamples};
        // The output buffer is only as large as the legal count: a refused
        // count must be refused before anything is written.
        EXPECT_EQ(d.Decode(&bits, packet, out.data()), 1) << c.name;
        if (c.nSamples > 4000) {
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xA5; }))
                << c.name;
        }
    }
}

// A subband degree of 8 with degree code 3 asks for sub-blocks of 32 samples,
// below what the weight curve supports: refused.
TEST(MGLSoundDecoder, SubBlocksBelowSixtyFourSamplesAreRefused) {
    for (uint32_t k : {2u, 3u}) {
        codec_test::MemoryOutput out;
        MGLEncodeBitStream bits(0x100);
        bits.AttachOutputStream(&out);
        bits.PutBits(0, 1);        // marker
        bits.PutBits(k << 30, 2);  // degree code of the only block
        for (uint32_t i = 0; i < (1u << k) + 1; ++i) {
            bits.PutBits(0x3DEF7BDE, 32);
            bits.PutBits(100u << 16, 16);
        }
        bits.PutBits(0, 1);
        codec_test::EncodeGammaRuns(bits, std::vector<int16_t>(256, 0));
        bits.Flush();
        MGLSoundDecoder d;
        ASSERT_EQ(d.Initialize(Info(5, -2, 1, 8)), 0);
        // Code 2 (sub-blocks of 64) is decoded; code 3 (32) is refused.
        EXPECT_EQ(DecodePacket(d, out.m_data, 256, true).nResult, k == 3 ? 1 : 0) << k;
    }
}

// A scale of 0 would give 1/0 times 0: the sub-block is silent instead of NaN
// (NaN would reach the output as -32768).
TEST(MGLSoundDecoder, AZeroScaleGivesSilenceNotNaN) {
    std::vector<float> f(1024);
    mglSoundDequantizationFactors(f.data(), 10, 0xFFFFFFFFu, 0);
    for (float v : f) {
        EXPECT_EQ(v, 0.0f);
    }
    for (uint32_t w : {0u, 0x3FFFFFFFu, 0xFFFFFFFFu, 0x12345678u}) {
        for (uint32_t a : {1u, 65535u}) {
            mglSoundDequantizationFactors(f.data(), 6, w, uint16_t(a));
            for (int i = 0; i < 64; ++i) {
                EXPECT_TRUE(std::isfinite(f[i]) && f[i] > 0) << w << " " << a << " " << i;
            }
        }
    }
    // A packet of all-zero scales and large coefficients decodes to silence.
    codec_test::MemoryOutput out;
    MGLEncodeBitStream bits(0x100);
    bits.AttachOutputStream(&out);
    bits.PutBits(0, 1);
    bits.PutBits(0, 2);
    for (int i = 0; i < 2; ++i) {
        bits.PutBits(0xFFFFFFFF, 32);
        bits.PutBits(0, 16);
    }
    bits.PutBits(0, 1);
    std::vector<int16_t> values(256, 30000);
    codec_test::EncodeGammaRuns(bits, values);
    bits.Flush();
    MGLSoundDecoder d;
    ASSERT_EQ(d.Initialize(Info(5, -2, 1, 8)), 0);
    Decoded r = DecodePacket(d, out.m_data, 256, true);
    ASSERT_EQ(r.nResult, 0);
    EXPECT_TRUE(std::all_of(r.samples.begin(), r.samples.end(), [](uint8_t b) { return b == 0; }));
}

// The weight curve's breakpoints for 64 samples are 0, 1, 3, 6, 12, 24, 48;
// every sixteenth entry takes the factor of the top bits; the last entry's
// factor is sqrt(2 / m) whatever the scale.
TEST(MGLSoundDecoder, DequantizationFactors) {
    std::vector<float> f(64);
    // Fields 13, 15, 17, 19, 21, 23: levels 2, 1, 1/2, 1/4, 1/8, 1/16.
    const uint32_t w = 13u | 15u << 5 | 17u << 10 | 19u << 15 | 21u << 20 | 23u << 25 | 2u << 30;
    mglSoundDequantizationFactors(f.data(), 6, w, 10);
    const float r = std::sqrt(2.0f / 64.0f);
    EXPECT_FLOAT_EQ(f[0], 1.0f / 2.0f * r * 10);  // L0 below b0 = 0: none; b0..b1 starts at L0
    EXPECT_FLOAT_EQ(f[1], 1.0f / 1.0f * r * 10);  // b1 = 1: L1
    EXPECT_FLOAT_EQ(f[3], 2.0f * r * 10);         // b2 = 3: L2 = 1/2
    EXPECT_FLOAT_EQ(f[6], 4.0f * r * 10);         // b3 = 6: L3
    EXPECT_FLOAT_EQ(f[12], 8.0f * r * 10);        // b4 = 12: L4
    EXPECT_FLOAT_EQ(f[24], 16.0f * r * 10);       // b5 = 24: L5
    EXPECT_FLOAT_EQ(f[48], 1.0f * r * 10);        // from b6 on: 1
    // 15 + 32: (2 + 2) / 2 = 2 times L, between b5 and b6.
    EXPECT_FLOAT_EQ(f[47], 1.0f / (2.0f * (1.0f / 16 + (1 - 1.0f / 16) * 23 / 24)) * r * 10);
    EXPECT_FLOAT_EQ(f[31], 1.0f / (2.0f * (1.0f / 16 + (1 - 1.0f / 16) * 7 / 24)) * r * 10);
    EXPECT_FLOAT_EQ(f[63], r);
}

// The rotation stage of 256 values: the first stage pairs (127, 255) with
// T[29], T[28]; the middle level pairs positions 16 apart in blocks of 128
// with T[27] down to T[14]; the finest level pairs positions 2 apart in
// blocks of 16 with T[13] down to T[0].
TEST(MGLSoundDecoder, RotationStageOrder) {
    struct Case {
        uint32_t nPair;  // T[2 nPair + 1], T[2 nPair] set to (0, 1)
        std::vector<uint32_t> changed;
    };
    const Case cases[] = {
        {14, {127, 255}},            // first stage
        {13, {111, 127, 239, 255}},  // middle level, first rotation (P6, P7)
        {7, {15, 31, 143, 159}},     // middle level, last rotation (P0, P1)
        {6, {}},                     // finest level, first rotation (P6, P7)
    };
    for (const Case& c : cases) {
        float T[80];
        for (int i = 0; i < 80; i += 2) {
            T[i] = 0.0f;
            T[i + 1] = 1.0f;
        }
        T[2 * c.nPair] = 1.0f;
        T[2 * c.nPair + 1] = 0.0f;
        float x[256];
        for (int i = 0; i < 256; ++i) {
            x[i] = float(i + 1);
        }
        mglLappedRotation(x, T, 8);
        std::vector<uint32_t> changed;
        for (uint32_t i = 0; i < 256; ++i) {
            if (x[i] != float(i + 1)) {
                changed.push_back(i);
            }
        }
        if (c.nPair == 6) {
            // (13, 15) in each of the 16 blocks of 16.
            EXPECT_EQ(changed.size(), 32u);
            EXPECT_EQ(changed[0], 13u);
            EXPECT_EQ(changed[1], 15u);
            EXPECT_EQ(x[13], 16.0f);   // a' = p a + q b = b
            EXPECT_EQ(x[15], -14.0f);  // b' = p b - q a = -a
        } else {
            EXPECT_EQ(changed, c.changed) << c.nPair;
        }
    }
    // The shipped table is the identity at every degree.
    for (uint32_t d = 0; d <= 12; ++d) {
        const float* T = mglSoundRotationTable(d);
        ASSERT_NE(T, nullptr);
        for (int i = 0; i < 80; i += 2) {
            EXPECT_EQ(T[i], 0.0f);
            EXPECT_EQ(T[i + 1], 1.0f);
        }
    }
    EXPECT_EQ(mglSoundRotationTable(13), nullptr);
}

// The transforms at every size from 4 to 4096 against FFTW's REDFT01 and
// REDFT10: inverse x[k] = X[0] + sum X[j] cos(...) is REDFT01 of X with
// X[j] halved for j >= 1; forward X(k) is REDFT10 halved, and quartered for
// k = 0.
TEST(MGLSoundDecoder, FastDCTsAgainstFFTW) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (uint32_t d = 2; d <= 12; ++d) {
        const int m = 1 << d;
        std::vector<float> in(m), src(m), work(m), out(m), ref(m), fin(m);
        for (float& v : in) {
            v = dist(rng);
        }
        fftwf_plan plan = fftwf_plan_r2r_1d(m, fin.data(), ref.data(), FFTW_REDFT01, FFTW_ESTIMATE);
        for (int k = 0; k < m; ++k) {
            fin[k] = k == 0 ? in[k] : in[k] / 2;
        }
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
        src = in;
        ASSERT_EQ(mglFastIDCT(out.data(), src.data(), work.data(), d), 1);
        const float tol = 2e-5f * float(d) * std::sqrt(float(m));
        for (int k = 0; k < m; ++k) {
            ASSERT_NEAR(out[k], ref[k], tol) << "inverse, size " << m << " at " << k;
        }
        plan = fftwf_plan_r2r_1d(m, fin.data(), ref.data(), FFTW_REDFT10, FFTW_ESTIMATE);
        fin = in;
        fftwf_execute(plan);
        fftwf_destroy_plan(plan);
        src = in;
        ASSERT_EQ(mglFastDCT(out.data(), src.data(), work.data(), d), 1);
        for (int k = 0; k < m; ++k) {
            ASSERT_NEAR(out[k], k == 0 ? ref[k] / 4 : ref[k] / 2, tol)
                << "forward, size " << m << " at " << k;
        }
    }
    float x[8] = {};
    EXPECT_EQ(mglFastIDCT(x, x, x, 1), 0);
    EXPECT_EQ(mglFastIDCT(x, x, x, 13), 0);
}

TEST(MGLSoundDecoder, SampleHelpers) {
    const float f[] = {0.4f, 0.5f, 1.5f, -2.5f, 40000.0f, -40000.0f};
    int16_t out[12] = {};
    mglRoundFloatToInt16(f, 6, out, 2);
    const int16_t expected[] = {0, 0, 2, -2, 32767, -32768};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out[2 * i], expected[i]) << i;
        EXPECT_EQ(out[2 * i + 1], 0);
    }
    std::vector<int16_t> v(70);
    for (int i = 0; i < 70; ++i) {
        v[i] = int16_t(i * 9 - 300);
    }
    std::vector<int8_t> b(71, 99);
    mglSaturateInt16ToInt8(v.data(), 70, b.data());
    for (int i = 0; i < 70; ++i) {
        EXPECT_EQ(b[i], std::clamp(i * 9 - 300, -128, 127)) << i;
    }
    EXPECT_EQ(b[70], 99);
}

// The fused sub-block pass (taken where the rotation table is the identity)
// gives the samples of the stages run one after another, over packets with
// random degree codes, weight codes, scales and joint-stereo rotations, and
// over coefficients far outside what the writer makes (the byte planes'
// full range).
TEST(MGLSoundDecoder, FusedSubBlocksMatchTheStagesOneAfterAnother) {
    std::mt19937 rng(72);
    const std::vector<int16_t> pcm = SoxSound(2, 9000);
    int nCompared = 0;
    for (uint32_t nTransformation : {5u, 0x105u}) {
        for (uint32_t nChannels : {1u, 2u}) {
            for (int32_t nArchitecture : {-1, -2, -16}) {
                for (uint32_t nDegree : {8u, 11u}) {
                    MGL_SOUND_INFO info = Info(nTransformation, nArchitecture, nChannels, nDegree);
                    MovieWriter::SoundOptions options;
                    options.degreeCodes.clear();
                    for (int i = 0; i < 9; ++i) {
                        options.degreeCodes.push_back(uint8_t(rng() % 4));
                    }
                    options.fStep = float(1 + rng() % 40) / 4.0f;
                    for (uint32_t& f : options.nWeightFields) {
                        f = rng() % 32;
                    }
                    options.nWeightTop = rng() % 4;
                    options.nEdgeRotation = uint8_t(rng() % 4);
                    options.nMiddleRotation = uint8_t(rng() % 16);
                    std::vector<int16_t> source(pcm.size());
                    for (size_t i = 0; i < source.size(); ++i) {
                        source[i] = nChannels == 2 ? pcm[i] : pcm[i / 2 * 2];
                    }
                    MovieWriter::SoundEncoder enc(info, options);
                    MGLSoundDecoder fused, staged, narrow;
                    ASSERT_EQ(fused.Initialize(info), 0);
                    ASSERT_EQ(staged.Initialize(info), 0);
                    ASSERT_EQ(narrow.Initialize(info), 0);
                    staged.SetStageByStageForTesting(true);
                    narrow.SetWideVectorsForTesting(false);
                    uint32_t nDone = 0;
                    for (uint32_t nCount : {4000u, 777u, 4100u}) {
                        const bool bKey = nDone == 0;
                        Bytes recon;
                        const Bytes body = enc.EncodePacket(
                            source.data() + size_t(nDone) * nChannels, nCount, bKey, &recon);
                        const Decoded a = DecodePacket(fused, body, nCount, bKey);
                        const Decoded b = DecodePacket(staged, body, nCount, bKey);
                        const Decoded c = DecodePacket(narrow, body, nCount, bKey);
                        ASSERT_EQ(a.nResult, 0);
                        ASSERT_EQ(b.nResult, 0);
                        ASSERT_EQ(c.nResult, 0);
                        EXPECT_EQ(c.samples, b.samples)
                            << "four wide " << std::hex << nTransformation << std::dec << " ch "
                            << nChannels << " arch " << nArchitecture << " degree " << nDegree;
                        EXPECT_EQ(a.samples, b.samples)
                            << std::hex << nTransformation << std::dec << " ch " << nChannels
                            << " arch " << nArchitecture << " degree " << nDegree << " at "
                            << nDone;
                        EXPECT_EQ(a.samples, recon);
                        nDone += nCount;
                        ++nCompared;
                    }
                }
            }
        }
    }
    EXPECT_EQ(nCompared, 2 * 2 * 3 * 2 * 3);
    // Lossless-kind byte planes read by a transform decoder: coefficients of
    // up to 16 bits and either sign, with the full range of weights.
    for (uint32_t nTransformation : {5u, 0x105u}) {
        MGL_SOUND_INFO info = Info(nTransformation, -1, 2, 8);
        MGLSoundDecoder fused, staged;
        ASSERT_EQ(fused.Initialize(info), 0);
        ASSERT_EQ(staged.Initialize(info), 0);
        staged.SetStageByStageForTesting(true);
        for (int nPacket = 0; nPacket < 8; ++nPacket) {
            codec_test::MemoryOutput out;
            MGLEncodeBitStream bits(0x4000);
            bits.AttachOutputStream(&out);
            const uint32_t nSamples = 700, nBlocks = 3;
            bits.PutBits(0, 1);
            std::vector<uint8_t> codes;
            for (uint32_t b = 0; b < nBlocks; ++b) {
                codes.push_back(uint8_t(rng() % 3));
            }
            // The side information in the decoder's order, with random words.
            const uint32_t nGroups = nTransformation == 0x105 ? 1 : 2;
            auto entry = [&](int nRotationBits) {
                if (nRotationBits != 0) {
                    bits.PutBits(uint32_t(rng()) << (32 - nRotationBits), nRotationBits);
                }
                bits.PutBits(uint32_t(rng()), 32);
                bits.PutBits(uint32_t(rng() % 65536) << 16, 16);
            };
            const int nEdge = nGroups == 1 ? 2 : 0;
            for (uint32_t b = 0; b < nBlocks; ++b) {
                for (uint32_t g = 0; g < nGroups; ++g) {
                    bits.PutBits(uint32_t(codes[b]) << 30, 2);
                    const bool bChanged = b == 0 || codes[b] != codes[b - 1];
                    if (b != 0 && bChanged) {
                        entry(nEdge);
                    }
                    for (uint32_t i = 0; i < (1u << codes[b]); ++i) {
                        entry(nGroups == 1 ? (i == 0 && bChanged ? 2 : 4) : 0);
                    }
                }
            }
            for (uint32_t g = 0; g < nGroups; ++g) {
                entry(nEdge);
            }
            bits.PutBits(0, 1);
            std::vector<uint8_t> planes(2 * 2 * nBlocks * 256);
            for (uint8_t& v : planes) {
                v = uint8_t(rng());
            }
            codec_test::HuffmanEncoder huffman(bits, 1);
            huffman.Encode(planes);
            bits.Flush();
            const Decoded a = DecodePacket(fused, out.m_data, nSamples, true);
            const Decoded b = DecodePacket(staged, out.m_data, nSamples, true);
            ASSERT_EQ(a.nResult, 0) << nPacket;
            ASSERT_EQ(b.nResult, 0) << nPacket;
            EXPECT_EQ(a.samples, b.samples) << std::hex << nTransformation << " " << nPacket;
        }
    }
}
