#include "common/media/movie/mgl_image_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/base/codec/codec_test_support.h"
#include "common/kernels/codec/vsl_codec_picture.h"
#include "common/kernels/vsl_processor.h"
#include "common/system/s_thread.h"
#include "support/movie_writer.h"
#include "support/processor_word.h"
#include "support/temp_directory.h"

#include "movie_test_frames.h"

using namespace Orvix;
using MirelGL::MGLImageBufferInfo;
using MovieTest::Psnr;
using MovieTest::TestFrames;
using MovieWriter::Bytes;
using MovieWriter::FrameKind;

namespace {

MGL_IMAGE_INFO DecoderInfo(uint32_t nTransformation, uint32_t nSampling, uint32_t nPlanes,
                           uint32_t w, int32_t h) {
    MGL_IMAGE_INFO info{};
    info.m_nTransformation = nTransformation;
    info.m_nArchitecture = -4;
    info.m_nFormatType = nPlanes == 1 ? 2 : nPlanes == 4 ? 0x04000001 : 1;
    info.m_nBitsPerPixel = nPlanes == 1 ? 8 : 32;
    info.m_nWidth = w;
    info.m_nHeight = h;
    info.m_nSampling = nSampling;
    info.m_nBlockSize = 3;
    return info;
}

MGLImageBufferInfo Desc(uint32_t w, uint32_t h, uint32_t nFormat = 0, uint32_t nDepth = 32) {
    MGLImageBufferInfo d{};
    d.format = nFormat;
    d.depth = nDepth;
    d.width = int32_t(w);
    d.height = int32_t(h);
    d.pitchPixel = int32_t(nDepth / 8);
    d.pitchLine = int32_t(w * nDepth / 8);
    return d;
}

int Decode(MGLImageDecoder& d, const Bytes& frame, const MGLImageBufferInfo& desc, uint8_t* p,
           uint32_t nFlags) {
    codec_test::MemoryInput in(frame);
    MGLDecodeBitStream bits(0x4000);
    bits.AttachInputStream(&in);
    return d.DecodeFrame(&desc, p, &bits, nFlags);
}

// Codes and decodes a sequence: a key frame, forward frames with and without
// modes, a bidirectional frame and one with the filtered copy; the decoder
// must give the writer's reconstruction of each.
struct SequenceResult {
    bool bExact = true;
    double dPsnr = 0;
    std::vector<Bytes> decoded;
};

SequenceResult RunSequence(const MGL_IMAGE_INFO& info, const std::vector<Bytes>& frames,
                           uint32_t nProcessorWord, uint32_t nThreads, int32_t nSearch = 1) {
    SequenceResult result;
    QgxTest::ProcessorWord word(nProcessorWord);
    const uint32_t nSaved = SSystem::SParallelProcedure::GetLogicalProcessorCount();
    SSystem::SParallelProcedure::SetLogicalProcessorCount(nThreads);
    MovieWriter::FrameEncoder enc(info);
    MGLImageDecoder dec;
    EXPECT_EQ(dec.Initialize(info), 0);
    SSystem::SParallelProcedure::SetLogicalProcessorCount(nSaved);
    const uint32_t w = info.m_nWidth, h = uint32_t(std::abs(info.m_nHeight));
    const uint32_t nPlanes = (info.m_nFormatType & 0xFFFF) == 2  ? 1
                             : (info.m_nFormatType & 0x04000000) ? 4
                                                                 : 3;
    const MGLImageBufferInfo desc = Desc(w, h, nPlanes == 4 ? 0x04000000 : 0);
    struct Step {
        FrameKind kind;
        bool bModes;
        bool bFilter;
        bool bForceDct;
    };
    const Step steps[] = {{FrameKind::Key, false, false, false},
                          {FrameKind::Forward, true, false, false},
                          {FrameKind::Forward, false, true, false},
                          {FrameKind::Bidirectional, true, false, false},
                          {FrameKind::Key, false, false, true}};
    Bytes earlier, later;
    double dPsnr = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        const Bytes& source = frames[std::min(i, frames.size() - 1)];
        MovieWriter::FrameOptions options;
        options.kind = s.kind;
        options.bModes = s.bModes;
        options.bFilter = s.bFilter;
        options.bForceDct = s.bForceDct;
        options.nSearch = nSearch;
        Bytes recon;
        Bytes coded =
            enc.EncodeFrame(source.data(), options, earlier.empty() ? nullptr : earlier.data(),
                            later.empty() ? nullptr : later.data(), &recon);
        Bytes out(size_t(w) * h * 4, 0x5A);
        if (s.kind != FrameKind::Key) {
            out = earlier;  // the destination holds the earlier frame
        }
        MGLImageBufferInfo e = desc, l = desc;
        dec.SetReferenceFrames(&e, earlier.empty() ? nullptr : earlier.data(),
                               s.kind == FrameKind::Bidirectional ? &l : nullptr,
                               later.empty() ? nullptr : later.data());
        Bytes filtered(size_t(w) * h * 4, 0);
        MGLImageBufferInfo fdesc = desc;
        dec.m_pFilterInfo = &fdesc;
        dec.m_pFilterPixels = filtered.data();
        const uint32_t nFlags = (info.m_nHeight < 0 ? uint32_t(MGL_DECODE_TOP_DOWN) : 0u) |
                                (s.kind != FrameKind::Key ? uint32_t(MGL_DECODE_DIFFERENCE) : 0u);
        const int nResult = Decode(dec, coded, desc, out.data(), nFlags);
        EXPECT_EQ(nResult, 0) << "step " << i;
        if (out != recon) {
            result.bExact = false;
            size_t k = 0;
            while (k < out.size() && out[k] == recon[k]) {
                ++k;
            }
            ADD_FAILURE() << "step " << i << ": first difference at pixel " << k / 4 << " ("
                          << (k / 4) % w << ", " << (k / 4) / w << ") byte " << k % 4 << ": "
                          << int(out[k]) << " vs " << int(recon[k]);
        }
        EXPECT_EQ(dec.m_pFilterPixels != nullptr, s.bFilter) << "step " << i;
        if (s.bFilter) {
            // Each pixel the average of the vertical averages of itself, the
            // one to its right and the two below; the last column and line
            // copied.
            auto avg = [](uint32_t a, uint32_t b) { return (a + b + 1) >> 1; };
            bool bFilterOk = true;
            for (uint32_t y = 0; y < h && bFilterOk; ++y) {
                for (uint32_t x = 0; x < w; ++x) {
                    for (int c = 0; c < 4; ++c) {
                        auto p = [&](uint32_t xx, uint32_t yy) {
                            return uint32_t(out[(size_t(yy) * w + xx) * 4 + c]);
                        };
                        const uint32_t v =
                            (x + 1 == w || y + 1 == h)
                                ? p(x, y)
                                : avg(avg(p(x, y), p(x, y + 1)), avg(p(x + 1, y), p(x + 1, y + 1)));
                        if (filtered[(size_t(y) * w + x) * 4 + c] != v) {
                            bFilterOk = false;
                        }
                    }
                }
            }
            EXPECT_TRUE(bFilterOk);
        }
        dPsnr += Psnr(source, out, nPlanes == 1 ? 1 : nPlanes == 4 ? 4 : 3);
        result.decoded.push_back(out);
        if (s.kind == FrameKind::Key || s.kind == FrameKind::Forward) {
            later = earlier.empty() ? recon : earlier;
            earlier = recon;
        }
    }
    result.dPsnr = dPsnr / double(std::size(steps));
    return result;
}

}  // namespace

TEST(MGLImageDecoder, InitializeChecksTheRecord) {
    struct Case {
        MGL_IMAGE_INFO info;
        int nExpected;
    };
    auto with = [](MGL_IMAGE_INFO i, auto f) {
        f(i);
        return i;
    };
    const MGL_IMAGE_INFO good = DecoderInfo(1, 0x40101, 3, 100, 75);
    const Case cases[] = {
        {good, 0},
        {DecoderInfo(5, 0x40404, 4, 16, -16), 0},
        {DecoderInfo(1, 0x40404, 1, 1, 1), 0},
        {with(good, [](auto& i) { i.m_nTransformation = 2; }), 1},
        {with(good, [](auto& i) { i.m_nArchitecture = -2; }), 1},
        {with(good, [](auto& i) { i.m_nFormatType = 4; }), 1},
        {with(good, [](auto& i) { i.m_nBlockSize = 4; }), 1},
        {with(good, [](auto& i) { i.m_nSampling = 0x40202; }), 1},
        {with(good, [](auto& i) { i.m_nWidth = 16385; }), 1},
        {with(good, [](auto& i) { i.m_nHeight = -16385; }), 1},
        {with(good, [](auto& i) { i.m_nHeight = INT32_MIN; }), 1},
        {with(good, [](auto& i) { i.m_nWidth = 0; }), 1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        MGLImageDecoder d;
        EXPECT_EQ(d.Initialize(cases[i].info), cases[i].nExpected) << i;
    }
    MGLImageDecoder d;
    EXPECT_STREQ(d.GetClassName(), "Orvix::MGLImageDecoder");
}

// Every transformation, sampling and plane count, with key, forward (with and
// without modes), bidirectional and filtered frames: the decoder gives the
// writer's reconstruction bit for bit. 100 x 75 takes 7 x 5 macro blocks and
// a last band of 11 lines.
TEST(MGLImageDecoder, FramesDecodeToTheWritersReconstruction) {
    const std::vector<Bytes> frames = TestFrames(100, 75, 5);
    for (uint32_t t : {1u, 5u}) {
        for (uint32_t sampling : {0x40404u, 0x40101u}) {
            for (uint32_t planes : {1u, 3u, 4u}) {
                for (int32_t h : {75, -75}) {
                    if (h < 0 && planes != 3) {
                        continue;  // rows top-down: one plane count is enough
                    }
                    const MGL_IMAGE_INFO info = DecoderInfo(t, sampling, planes, 100, h);
                    SCOPED_TRACE(::testing::Message()
                                 << "transformation " << t << " sampling " << std::hex << sampling
                                 << std::dec << " planes " << planes << " height " << h);
                    SequenceResult r =
                        RunSequence(info, frames, ~0u, 1, t == 1 && planes == 3 ? 3 : 1);
                    EXPECT_TRUE(r.bExact);
                    if (h > 0) {
                        std::printf(
                            "frames: transformation %u, sampling 0x%x, %u plane(s): "
                            "PSNR %.1f dB\n",
                            t, sampling, planes, r.dPsnr);
                    }
                    // The writer inverts the lapped step, so both
                    // transformations keep the same floor.
                    EXPECT_GT(r.dPsnr, sampling == 0x40404 ? 28.0 : 22.0);
                }
            }
        }
    }
}

// The plain and SSE2 processor words, and one thread against all, give the
// same bits.
TEST(MGLImageDecoder, VariantsAndThreadsGiveTheSameBits) {
    const std::vector<Bytes> frames = TestFrames(160, 96, 5);
    for (uint32_t sampling : {0x40404u, 0x40101u}) {
        const MGL_IMAGE_INFO info = DecoderInfo(1, sampling, 4, 160, 96);
        SequenceResult all = RunSequence(info, frames, ~0u, 8);
        SequenceResult plain = RunSequence(info, frames, 0, 8);
        SequenceResult one = RunSequence(info, frames, ~0u, 1);
        EXPECT_TRUE(all.bExact && plain.bExact && one.bExact);
        EXPECT_EQ(all.decoded, plain.decoded);
        EXPECT_EQ(all.decoded, one.decoded);
    }
    MGLImageDecoder d;
    const uint32_t nSaved = SSystem::SParallelProcedure::GetLogicalProcessorCount();
    SSystem::SParallelProcedure::SetLogicalProcessorCount(4);
    ASSERT_EQ(d.Initialize(DecoderInfo(1, 0x40101, 3, 160, 96)), 0);
    EXPECT_EQ(d.GetWorkerCount(), 4u);
    ASSERT_EQ(d.Initialize(DecoderInfo(1, 0x40101, 3, 160, 32)), 0);  // two rows: no workers
    EXPECT_EQ(d.GetWorkerCount(), 1u);
    SSystem::SParallelProcedure::SetLogicalProcessorCount(nSaved);
}

TEST(MGLImageDecoder, BadFramesAndDestinations) {
    const std::vector<Bytes> frames = TestFrames(48, 32, 1);
    const MGL_IMAGE_INFO info = DecoderInfo(1, 0x40101, 3, 48, 32);
    MovieWriter::FrameEncoder enc(info);
    Bytes coded = enc.EncodeFrame(frames[0].data(), {}, nullptr, nullptr, nullptr);
    MGLImageDecoder d;
    ASSERT_EQ(d.Initialize(info), 0);
    Bytes out(48 * 32 * 4 + 64, 0x77);
    const MGLImageBufferInfo desc = Desc(48, 32);
    EXPECT_EQ(Decode(d, coded, desc, out.data(), 0), 0);
    struct Case {
        const char* name;
        Bytes frame;
        MGLImageBufferInfo desc;
    };
    Bytes bad0 = coded;
    bad0[0] = 0x29;
    Bytes marker = coded;
    marker[4] |= 0x80;
    MGLImageBufferInfo narrow = Desc(47, 32), low = Desc(48, 31), depth = Desc(48, 32, 0, 16),
                       pitch = Desc(48, 32);
    pitch.pitchLine = 47 * 4;
    MGLImageBufferInfo sideBySide = Desc(24, 32, 0x10000000);  // 24 doubled holds 48
    const Case cases[] = {
        {"first byte", bad0, desc},
        {"marker bit", marker, desc},
        {"truncated", Bytes(coded.begin(), coded.begin() + long(coded.size() / 2)), desc},
        {"empty", Bytes{}, desc},
        {"narrow destination", coded, narrow},
        {"low destination", coded, low},
        {"16-bit destination", coded, depth},
        {"short lines", coded, pitch},
    };
    for (const Case& c : cases) {
        std::fill(out.begin(), out.end(), 0x77);
        EXPECT_NE(Decode(d, c.frame, c.desc, out.data(), 0), 0) << c.name;
        if (std::string(c.name).find("destination") != std::string::npos ||
            std::string(c.name) == "short lines") {
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x77; }))
                << c.name;
        }
    }
    // A side-by-side destination counts its width twice.
    std::fill(out.begin(), out.end(), 0x77);
    sideBySide.pitchLine = 48 * 4;
    EXPECT_EQ(Decode(d, coded, sideBySide, out.data(), 0), 0);
    // Progress: one call per band, and a non-zero answer stops the frame.
    struct Counting : MGLImageDecoder {
        std::vector<MGL_DECODE_PROGRESS> bands;
        int nStopAt = -1;
        int OnDecodeProgress(const MGL_DECODE_PROGRESS& p) override {
            bands.push_back(p);
            return int(bands.size()) == nStopAt ? 7 : 0;
        }
    } counting;
    const uint32_t nSaved = SSystem::SParallelProcedure::GetLogicalProcessorCount();
    SSystem::SParallelProcedure::SetLogicalProcessorCount(1);
    ASSERT_EQ(counting.Initialize(DecoderInfo(1, 0x40101, 3, 48, 40)), 0);
    SSystem::SParallelProcedure::SetLogicalProcessorCount(nSaved);
    MovieWriter::FrameEncoder enc40(DecoderInfo(1, 0x40101, 3, 48, 40));
    Bytes frame40(48 * 40 * 4, 100);
    Bytes coded40 = enc40.EncodeFrame(frame40.data(), {}, nullptr, nullptr, nullptr);
    Bytes out40(48 * 40 * 4);
    EXPECT_EQ(Decode(counting, coded40, Desc(48, 40), out40.data(), 0), 0);
    ASSERT_EQ(counting.bands.size(), 3u);
    EXPECT_EQ(counting.bands[2].y, 32);
    EXPECT_EQ(counting.bands[2].height, 8);
    counting.bands.clear();
    counting.nStopAt = 2;
    EXPECT_EQ(Decode(counting, coded40, Desc(48, 40), out40.data(), 0), 7);
}

// A difference frame without mode data predicts every macro block from the
// earlier reference with zero motion: coding the reference itself gives it
// back within the residual's rounding.
TEST(MGLImageDecoder, DifferenceWithoutModesPredictsInPlace) {
    const std::vector<Bytes> frames = TestFrames(64, 48, 1);
    const MGL_IMAGE_INFO info = DecoderInfo(1, 0x40404, 3, 64, 48);
    MovieWriter::FrameEncoder enc(info);
    Bytes key;
    enc.EncodeFrame(frames[0].data(), {}, nullptr, nullptr, &key);
    MovieWriter::FrameOptions options;
    options.kind = FrameKind::Forward;
    options.bModes = false;
    Bytes recon;
    Bytes coded = enc.EncodeFrame(key.data(), options, key.data(), nullptr, &recon);
    MGLImageDecoder d;
    ASSERT_EQ(d.Initialize(info), 0);
    const MGLImageBufferInfo desc = Desc(64, 48);
    d.SetReferenceFrames(&desc, key.data(), nullptr, nullptr);
    Bytes out(key.size(), 0);
    ASSERT_EQ(Decode(d, coded, desc, out.data(), MGL_DECODE_DIFFERENCE), 0);
    EXPECT_EQ(out, recon);
    EXPECT_EQ(out, key);
    // Without a reference the destination's own content is the reference.
    d.SetReferenceFrames(nullptr, nullptr, nullptr, nullptr);
    Bytes own = key;
    ASSERT_EQ(Decode(d, coded, desc, own.data(), MGL_DECODE_DIFFERENCE), 0);
    EXPECT_EQ(own, key);
}

// A vector that points outside the picture falls back to the macro block's
// own position and keeps its half-pixel code; a vector reaching past the
// right and bottom edges with a half-pixel code reads the edge pixels again.
TEST(MGLImageDecoder, VectorsAtAndBeyondTheEdges) {
    const std::vector<Bytes> frames = TestFrames(48, 32, 2);
    const MGL_IMAGE_INFO info = DecoderInfo(1, 0x40404, 3, 48, 32);
    MovieWriter::FrameEncoder enc(info);
    Bytes key;
    enc.EncodeFrame(frames[0].data(), {}, nullptr, nullptr, &key);
    MovieWriter::FrameOptions options;
    options.kind = FrameKind::Forward;
    // Macro block 0 points 20 pixels to the left (outside) with a horizontal
    // half pixel; macro block 5 (bottom right) stays in place with both
    // half-pixel codes, reading one column and one line beyond the picture.
    options.forcedModes = {1, 1, 1, 1, 1, 1};
    options.forcedVectors = {-41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             0,   0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0};
    Bytes recon;
    Bytes coded = enc.EncodeFrame(frames[1].data(), options, key.data(), nullptr, &recon);
    // The writer's prediction of the two blocks, against the rule written out.
    auto px = [&](int32_t x, int32_t y, int c) {
        x = std::clamp(x, 0, 47);
        y = std::clamp(y, 0, 31);
        return uint32_t(key[(size_t(y) * 48 + x) * 4 + c]);
    };
    auto avg = [](uint32_t a, uint32_t b) { return (a + b + 1) >> 1; };
    std::vector<uint8_t> p(16 * 64);
    const int8_t v0[4] = {-41, 0, 0, 0}, v5[4] = {1, 1, 0, 0};
    enc.Predict(0, 0, 1, v0, key.data(), nullptr, p.data());
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            ASSERT_EQ(p[y * 64 + x * 4 + 1], avg(px(x, y, 1), px(x + 1, y, 1)));
        }
    }
    enc.Predict(32, 16, 1, v5, key.data(), nullptr, p.data());
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const int32_t X = 32 + x, Y = 16 + y;
            ASSERT_EQ(p[y * 64 + x * 4 + 2], avg(avg(px(X, Y, 2), px(X, Y + 1, 2)),
                                                 avg(px(X + 1, Y, 2), px(X + 1, Y + 1, 2))));
        }
    }
    // The decoder agrees with the writer, reading only the reference given.
    MGLImageDecoder d;
    ASSERT_EQ(d.Initialize(info), 0);
    const MGLImageBufferInfo desc = Desc(48, 32);
    Bytes reference = key;  // exactly the picture: reads beyond it are caught
    d.SetReferenceFrames(&desc, reference.data(), nullptr, nullptr);
    Bytes out(key.size(), 0);
    ASSERT_EQ(Decode(d, coded, desc, out.data(), MGL_DECODE_DIFFERENCE), 0);
    EXPECT_EQ(out, recon);
}

// Difference frames into an opaque 32-bit destination take each whole macro
// block's prediction straight into the destination with the fourth bytes set
// and add the difference there; other destinations and the edge macro
// blocks go through a buffer. Both give the writer's reconstruction for every
// mode (none, earlier, both, later) and half-pixel code, with references
// whose fourth bytes are not 255.
TEST(MGLImageDecoder, DifferenceFramesStoredInPlaceOrThroughABuffer) {
    const uint32_t w = 56, h = 40;  // a column and a line of part macro blocks
    const std::vector<Bytes> frames = TestFrames(w, h, 3);
    for (uint32_t t : {1u, 5u}) {
        for (uint32_t sampling : {0x40404u, 0x40101u}) {
            SCOPED_TRACE(::testing::Message()
                         << "transformation " << t << " sampling " << std::hex << sampling);
            const MGL_IMAGE_INFO info = DecoderInfo(t, sampling, 3, w, int32_t(h));
            MovieWriter::FrameEncoder enc(info);
            Bytes earlier, later;
            enc.EncodeFrame(frames[0].data(), {}, nullptr, nullptr, &earlier);
            enc.EncodeFrame(frames[1].data(), {}, nullptr, nullptr, &later);
            MovieWriter::FrameOptions options;
            options.kind = FrameKind::Bidirectional;
            const uint8_t kModes[4] = {0, 1, 2, 255};
            for (uint32_t i = 0; i < 12; ++i) {
                options.forcedModes.push_back(kModes[(i + i / 4) % 4]);
                for (int k = 0; k < 4; ++k) {
                    options.forcedVectors.push_back(int8_t((i + k) % 4 == 0 ? 0 : 1 - int(k % 3)));
                }
            }
            Bytes recon;
            const Bytes coded =
                enc.EncodeFrame(frames[2].data(), options, earlier.data(), later.data(), &recon);
            // The references as the decoder reads them: fourth bytes that a
            // store would not keep.
            Bytes e = earlier, l = later;
            for (size_t i = 3; i < e.size(); i += 4) {
                e[i] = uint8_t(i * 7);
                l[i] = uint8_t(i * 13 + 1);
            }
            for (uint32_t nFormat : {0u, 3u, 0x04000000u}) {
                MGLImageDecoder d;
                ASSERT_EQ(d.Initialize(info), 0);
                const MGLImageBufferInfo desc = Desc(w, h, nFormat);
                const MGLImageBufferInfo refDesc = Desc(w, h);
                d.SetReferenceFrames(&refDesc, e.data(), &refDesc, l.data());
                Bytes out(recon.size(), 0x5A);
                ASSERT_EQ(Decode(d, coded, desc, out.data(), MGL_DECODE_DIFFERENCE), 0);
                Bytes want = recon;
                for (size_t i = 0; i < want.size(); i += 4) {
                    if (nFormat == 3) {
                        std::swap(want[i], want[i + 2]);
                    } else if (nFormat == 0x04000000u) {
                        // The fourth bytes of the prediction are kept.
                        want[i + 3] = out[i + 3];
                    }
                }
                EXPECT_EQ(out, want) << std::hex << nFormat;
            }
        }
    }
}

// A forward frame that changes one corner of the picture: its other macro
// blocks carry no coefficient (with the lapped step, most of them still
// come out as zeros), and the decoder leaves their prediction as it is (a
// four-plane picture still adds the difference), in place and through the
// prediction buffer (a swapped destination), for both transformations and
// samplings: the writer's reconstruction bit for bit.
TEST(MGLImageDecoder, ForwardMacroBlocksWithoutCoefficientsKeepThePrediction) {
    const uint32_t w = 64, h = 48;
    const std::vector<Bytes> frames = TestFrames(w, h, 1);
    Bytes changed = frames[0];
    for (uint32_t y = 0; y < 12; ++y) {
        for (uint32_t x = 0; x < 20; ++x) {
            for (int c = 0; c < 3; ++c) {
                uint8_t& v = changed[(size_t(y) * w + x) * 4 + c];
                v = uint8_t(255 - v);
            }
        }
    }
    for (uint32_t t : {1u, 5u}) {
        for (uint32_t sampling : {0x40404u, 0x40101u}) {
            for (uint32_t planes : {3u, 4u}) {
                SCOPED_TRACE(::testing::Message()
                             << "transformation " << t << " sampling " << std::hex << sampling
                             << std::dec << " planes " << planes);
                const MGL_IMAGE_INFO info = DecoderInfo(t, sampling, planes, w, int32_t(h));
                MovieWriter::FrameEncoder enc(info);
                Bytes key;
                enc.EncodeFrame(frames[0].data(), {}, nullptr, nullptr, &key);
                MovieWriter::FrameOptions options;
                options.kind = FrameKind::Forward;
                Bytes recon;
                const Bytes coded =
                    enc.EncodeFrame(changed.data(), options, key.data(), nullptr, &recon);
                ASSERT_NE(recon, key);
                for (uint32_t nFormat : planes == 4 ? std::vector<uint32_t>{0x04000000u}
                                                    : std::vector<uint32_t>{0u, 3u}) {
                    MGLImageDecoder d;
                    ASSERT_EQ(d.Initialize(info), 0);
                    const MGLImageBufferInfo desc = Desc(w, h, nFormat);
                    const MGLImageBufferInfo refDesc = Desc(w, h, planes == 4 ? 0x04000000u : 0u);
                    d.SetReferenceFrames(&refDesc, key.data(), nullptr, nullptr);
                    Bytes out = key;
                    if (nFormat == 3) {
                        for (size_t i = 0; i < out.size(); i += 4) {
                            std::swap(out[i], out[i + 2]);
                        }
                    }
                    ASSERT_EQ(Decode(d, coded, desc, out.data(), MGL_DECODE_DIFFERENCE), 0);
                    Bytes want = recon;
                    if (nFormat == 3) {
                        for (size_t i = 0; i < want.size(); i += 4) {
                            std::swap(want[i], want[i + 2]);
                        }
                    }
                    EXPECT_EQ(out, want) << std::hex << nFormat;
                    // The far corner did not change.
                    const size_t nFar = (size_t(h - 1) * w + (w - 1)) * 4;
                    EXPECT_EQ(std::memcmp(&out[nFar], &want[nFar], 4), 0);
                }
            }
        }
    }
}

// The architecture does not change how lossy frames are read.
TEST(MGLImageDecoder, ArchitecturesReadLossyFramesAlike) {
    const std::vector<Bytes> frames = TestFrames(32, 32, 1);
    MGL_IMAGE_INFO info = DecoderInfo(1, 0x40101, 3, 32, 32);
    MovieWriter::FrameEncoder enc(info);
    Bytes recon;
    Bytes coded = enc.EncodeFrame(frames[0].data(), {}, nullptr, nullptr, &recon);
    for (int32_t a : {-1, -4, -16}) {
        info.m_nArchitecture = a;
        MGLImageDecoder d;
        ASSERT_EQ(d.Initialize(info), 0);
        Bytes out(recon.size());
        ASSERT_EQ(Decode(d, coded, Desc(32, 32), out.data(), 0), 0);
        EXPECT_EQ(out, recon) << a;
    }
}

TEST(MGLImageDecoder, StoreRoutines) {
    MGLImageDecoder d;
    const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        uint32_t nFormat, nDepth;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {2, 8, {1, 5}},
        {3, 24, {3, 2, 1, 7, 6, 5}},
        {1, 24, {1, 2, 3, 5, 6, 7}},
        {0x04000003, 32, {3, 2, 1, 4, 7, 6, 5, 8}},
        {3, 32, {3, 2, 1, 255, 7, 6, 5, 255}},
        {0x04000000, 32, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0, 32, {1, 2, 3, 255, 5, 6, 7, 255}},
    };
    for (const Case& c : cases) {
        PFN_MGL_FRAME_STORE pfn = d.SelectLossyStore(c.nFormat, c.nDepth, 0);
        ASSERT_NE(pfn, nullptr);
        std::vector<uint8_t> out(c.expected.size() + 1, 0xEE);
        pfn(out.data(), 0, src, 0, 2, 1);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), c.expected)
            << c.nFormat << " " << c.nDepth;
        EXPECT_EQ(out.back(), 0xEE);
    }
    EXPECT_EQ(d.SelectLossyStore(0, 16, 0), nullptr);
    EXPECT_EQ(d.SelectLosslessStore(0, 12, 0), nullptr);
}

// Lapped frames (the lapped step's vector form) and opaque three-plane
// frames (converted straight into the destination) give the same bits with
// the plain and SSE2 processor words, and one thread against all.
TEST(MGLImageDecoder, LappedAndOpaqueFramesGiveTheSameBitsInEveryVariant) {
    const std::vector<Bytes> frames = TestFrames(160, 96, 5);
    for (uint32_t t : {1u, 5u}) {
        for (uint32_t sampling : {0x40404u, 0x40101u}) {
            SCOPED_TRACE(::testing::Message()
                         << "transformation " << t << " sampling " << std::hex << sampling);
            const MGL_IMAGE_INFO info = DecoderInfo(t, sampling, 3, 160, 96);
            SequenceResult all = RunSequence(info, frames, ~0u, 8);
            SequenceResult plain = RunSequence(info, frames, 0, 8);
            SequenceResult one = RunSequence(info, frames, ~0u, 1);
            EXPECT_TRUE(all.bExact && plain.bExact && one.bExact);
            EXPECT_EQ(all.decoded, plain.decoded);
            EXPECT_EQ(all.decoded, one.decoded);
        }
    }
}

// Frames finished on 2, 4 and 8 threads (lapped frames through the row
// pipeline, whose row buffers are taken again in a frame of 14 lapped rows)
// give the bits of one thread, and the SSE2 forms of the transform and lapped
// step give those of the AVX2 ones.
TEST(MGLImageDecoder, EveryThreadCountGivesTheSameBits) {
    const std::vector<Bytes> frames = TestFrames(48, 200, 5);
    for (uint32_t t : {5u, 1u}) {
        for (uint32_t sampling : {0x40404u, 0x40101u}) {
            for (uint32_t planes : {3u, 4u}) {
                if (planes == 4 && (sampling == 0x40404 || t == 1)) {
                    continue;  // alpha blocks: one case is enough
                }
                SCOPED_TRACE(::testing::Message() << "transformation " << t << " sampling "
                                                  << std::hex << sampling << " planes " << planes);
                const MGL_IMAGE_INFO info = DecoderInfo(t, sampling, planes, 48, 200);
                const SequenceResult one = RunSequence(info, frames, ~0u, 1);
                EXPECT_TRUE(one.bExact);
                for (uint32_t nThreads : {2u, 4u, 8u}) {
                    const SequenceResult many = RunSequence(info, frames, ~0u, nThreads);
                    EXPECT_TRUE(many.bExact) << nThreads;
                    EXPECT_EQ(many.decoded, one.decoded) << nThreads;
                }
                if (t == 5 && planes == 3) {
                    vslSetPictureWideKernelsForTesting(false);
                    const SequenceResult narrow = RunSequence(info, frames, ~0u, 4);
                    vslSetPictureWideKernelsForTesting(true);
                    EXPECT_EQ(narrow.decoded, one.decoded);
                }
            }
        }
    }
}

// Rows finished on several threads are read ahead in order by one thread at a
// time: a frame cut short ends at the same row with the same error and the
// same pixels written as on one thread, and a decoder set up for several
// threads that gets none from the pool finishes every row on the calling
// thread.
TEST(MGLImageDecoder, CutFramesAndAnEmptyPoolGiveTheOneThreadResult) {
    const std::vector<Bytes> frames = TestFrames(48, 200, 2);
    for (uint32_t t : {1u, 5u}) {
        for (uint32_t sampling : {0x40404u, 0x40101u}) {
            SCOPED_TRACE(::testing::Message()
                         << "transformation " << t << " sampling " << std::hex << sampling);
            const MGL_IMAGE_INFO info = DecoderInfo(t, sampling, 3, 48, 200);
            MovieWriter::FrameEncoder enc(info);
            Bytes key;
            const Bytes keyCoded = enc.EncodeFrame(frames[0].data(), {}, nullptr, nullptr, &key);
            MovieWriter::FrameOptions options;
            options.kind = FrameKind::Forward;
            options.bModes = true;
            const Bytes forwardCoded =
                enc.EncodeFrame(frames[1].data(), options, key.data(), nullptr, nullptr);
            const MGLImageBufferInfo desc = Desc(48, 200);
            // (threads at set-up, threads in the pool while decoding)
            const auto decode = [&](const Bytes& coded, bool bForward, uint32_t nSetUp,
                                    uint32_t nPool) {
                const uint32_t nSaved = SSystem::SParallelProcedure::GetLogicalProcessorCount();
                SSystem::SParallelProcedure::SetLogicalProcessorCount(nSetUp);
                MGLImageDecoder d;
                EXPECT_EQ(d.Initialize(info), 0);
                EXPECT_EQ(d.GetWorkerCount(), nSetUp);
                SSystem::SParallelProcedure::SetLogicalProcessorCount(nPool);
                MGLImageBufferInfo e = desc;
                d.SetReferenceFrames(bForward ? &e : nullptr, key.data(), nullptr, nullptr);
                Bytes out(key.size(), 0x33);
                const int nResult = Decode(d, coded, desc, out.data(),
                                           bForward ? uint32_t(MGL_DECODE_DIFFERENCE) : 0);
                SSystem::SParallelProcedure::SetLogicalProcessorCount(nSaved);
                return std::make_pair(nResult, out);
            };
            for (bool bForward : {false, true}) {
                const Bytes& coded = bForward ? forwardCoded : keyCoded;
                const auto whole = decode(coded, bForward, 1, 1);
                EXPECT_EQ(whole.first, 0);
                EXPECT_EQ(decode(coded, bForward, 4, 1), whole) << "no threads from the pool";
                for (size_t nCut :
                     {coded.size() / 5, coded.size() / 2, coded.size() * 4 / 5, coded.size() - 1}) {
                    const Bytes cut(coded.begin(), coded.begin() + long(nCut));
                    const auto one = decode(cut, bForward, 1, 1);
                    if (nCut <= coded.size() / 2) {
                        EXPECT_NE(one.first, 0) << nCut;  // (the last byte may be padding)
                    }
                    for (uint32_t nThreads : {2u, 4u, 8u}) {
                        EXPECT_EQ(decode(cut, bForward, nThreads, nThreads), one)
                            << nCut << " bytes on " << nThreads << " threads";
                    }
                }
            }
        }
    }
}

// A reference that is the destination itself: each band is predicted before
// any of its pixels are stored, so vectors to the left within a band read the
// reference as it was, and the frame is the writer's reconstruction; with a
// separate reference the macro blocks go one by one to the same bits.
TEST(MGLImageDecoder, ReferenceSharingTheDestination) {
    const std::vector<Bytes> frames = TestFrames(64, 32, 2);
    const MGL_IMAGE_INFO info = DecoderInfo(1, 0x40404, 3, 64, 32);
    MovieWriter::FrameEncoder enc(info);
    Bytes key;
    enc.EncodeFrame(frames[0].data(), {}, nullptr, nullptr, &key);
    MovieWriter::FrameOptions options;
    options.kind = FrameKind::Forward;
    // Every macro block but the first of each band reads the one to its left
    // (16 pixels, 32 half pixels), the last one with a half-pixel code.
    options.forcedModes = std::vector<uint8_t>(8, 1);
    options.forcedVectors = std::vector<int8_t>(8 * 4, 0);
    for (uint32_t i : {1u, 2u, 3u, 5u, 6u, 7u}) {
        options.forcedVectors[i * 4] = int8_t(i % 4 == 3 ? -31 : -32);
    }
    Bytes recon;
    Bytes coded = enc.EncodeFrame(frames[1].data(), options, key.data(), nullptr, &recon);
    ASSERT_NE(recon, key);
    const MGLImageBufferInfo desc = Desc(64, 32);
    for (bool bShared : {true, false}) {
        MGLImageDecoder d;
        ASSERT_EQ(d.Initialize(info), 0);
        Bytes out = key, reference = key;
        d.SetReferenceFrames(&desc, bShared ? out.data() : reference.data(), nullptr, nullptr);
        ASSERT_EQ(Decode(d, coded, desc, out.data(), MGL_DECODE_DIFFERENCE), 0);
        EXPECT_EQ(out, recon) << bShared;
    }
}

// Lapped frames finished on several threads tell their progress too: the
// bands in order from the top, as one thread tells them, and a non-zero
// answer is passed on.
TEST(MGLImageDecoder, LappedFramesOnThreadsTellTheirProgress) {
    struct Counting : MGLImageDecoder {
        std::vector<MGL_DECODE_PROGRESS> bands;
        int nStopAt = -1;
        int OnDecodeProgress(const MGL_DECODE_PROGRESS& p) override {
            bands.push_back(p);
            return int(bands.size()) == nStopAt ? 9 : 0;
        }
    };
    const MGL_IMAGE_INFO info = DecoderInfo(5, 0x40101, 3, 48, 72);
    MovieWriter::FrameEncoder enc(info);
    const std::vector<Bytes> frames = TestFrames(48, 72, 1);
    const Bytes coded = enc.EncodeFrame(frames[0].data(), {}, nullptr, nullptr, nullptr);
    std::vector<std::vector<MGL_DECODE_PROGRESS>> told;
    for (uint32_t nThreads : {1u, 4u}) {
        Counting counting;
        const uint32_t nSaved = SSystem::SParallelProcedure::GetLogicalProcessorCount();
        SSystem::SParallelProcedure::SetLogicalProcessorCount(nThreads);
        ASSERT_EQ(counting.Initialize(info), 0);
        SSystem::SParallelProcedure::SetLogicalProcessorCount(nSaved);
        ASSERT_EQ(counting.GetWorkerCount(), nThreads);
        Bytes out(48 * 72 * 4);
        EXPECT_EQ(Decode(counting, coded, Desc(48, 72), out.data(), 0), 0);
        ASSERT_EQ(counting.bands.size(), 5u) << nThreads << " threads";
        EXPECT_EQ(counting.bands[4].y, 64);
        EXPECT_EQ(counting.bands[4].height, 8);
        told.push_back(counting.bands);
        counting.bands.clear();
        counting.nStopAt = 2;
        EXPECT_EQ(Decode(counting, coded, Desc(48, 72), out.data(), 0), 9);
        EXPECT_EQ(counting.bands.size(), 2u);
    }
    ASSERT_EQ(told[0].size(), told[1].size());
    for (size_t i = 0; i < told[0].size(); ++i) {
        EXPECT_EQ(std::memcmp(&told[0][i], &told[1][i], sizeof(MGL_DECODE_PROGRESS)), 0) << i;
    }
}

// One worker a processor, up to one a macro-block row, with no fixed cap;
// the bits are those of one thread.
TEST(MGLImageDecoder, WorkersFollowTheProcessorsAndRows) {
    const MGL_IMAGE_INFO info = DecoderInfo(1, 0x40101, 3, 32, 48 * 16);
    MovieWriter::FrameEncoder enc(info);
    const std::vector<Bytes> frames = TestFrames(32, 48 * 16, 1);
    const Bytes coded = enc.EncodeFrame(frames[0].data(), {}, nullptr, nullptr, nullptr);
    std::vector<Bytes> outs;
    for (uint32_t nProcessors : {1u, 40u, 64u}) {
        MGLImageDecoder d;
        const uint32_t nSaved = SSystem::SParallelProcedure::GetLogicalProcessorCount();
        SSystem::SParallelProcedure::SetLogicalProcessorCount(nProcessors);
        ASSERT_EQ(d.Initialize(info), 0);
        EXPECT_EQ(d.GetWorkerCount(), std::min(nProcessors, 48u));
        Bytes out(32 * 48 * 16 * 4);
        EXPECT_EQ(Decode(d, coded, Desc(32, 48 * 16), out.data(), 0), 0);
        SSystem::SParallelProcedure::SetLogicalProcessorCount(nSaved);
        outs.push_back(std::move(out));
    }
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_EQ(outs[0], outs[2]);
}
