// The test-support movie writer's lossy frames against their sources: the
// analysis of transformation 5's lapped step makes its frames as close to
// the source as transformation 1's at the same quantiser.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/media/movie/mgl_image_decoder.h"
#include "support/movie_writer.h"

#include "movie_test_frames.h"

using MovieWriter::Bytes;

// A key frame and a forward frame of each transformation and sampling, with
// four planes, at the writer's default quantiser and at a coarser one: the
// decoder gives the writer's reconstruction, and transformation 5 comes
// within 2.5 dB of transformation 1 (its coefficients spread the energy of
// these pictures over more positions), key frames at the default quantiser
// at least 30 dB. Without the analysis of the lapped step they reached
// 14 to 18 dB.
TEST(MovieWriter, LappedFramesAreAsCloseToTheSourceAsDctFrames) {
    const uint32_t w = 160, h = 96;
    const std::vector<Bytes> frames = MovieTest::TestFrames(w, h, 2);
    for (uint32_t nSampling : {0x40404u, 0x40101u}) {
        for (uint8_t nBase : {uint8_t(9), uint8_t(16)}) {
            double dPsnr[2][2] = {};
            for (int t = 0; t < 2; ++t) {
                Orvix::MGL_IMAGE_INFO info{};
                info.m_nTransformation = t == 0 ? 1 : 5;
                info.m_nArchitecture = -4;
                info.m_nFormatType = 0x04000001;
                info.m_nBitsPerPixel = 32;
                info.m_nWidth = w;
                info.m_nHeight = -int32_t(h);
                info.m_nSampling = nSampling;
                info.m_nBlockSize = 3;
                MovieWriter::FrameEncoder enc(info);
                Orvix::MGLImageDecoder dec;
                ASSERT_EQ(dec.Initialize(info), 0);
                MirelGL::MGLImageBufferInfo desc{};
                desc.format = 0x04000000;
                desc.depth = 32;
                desc.width = int32_t(w);
                desc.height = int32_t(h);
                desc.pitchPixel = 4;
                desc.pitchLine = int32_t(w * 4);
                Bytes earlier;
                for (int k = 0; k < 2; ++k) {
                    MovieWriter::FrameOptions options;
                    options.kind =
                        k == 0 ? MovieWriter::FrameKind::Key : MovieWriter::FrameKind::Forward;
                    options.nQuantBase[0] = nBase;
                    options.nQuantBase[1] = uint8_t(nBase + 2);
                    Bytes recon;
                    const Bytes coded = enc.EncodeFrame(frames[k].data(), options,
                                                        earlier.empty() ? nullptr : earlier.data(),
                                                        nullptr, &recon);
                    Bytes out = k == 0 ? Bytes(size_t(w) * h * 4, 0) : earlier;
                    MirelGL::MGLImageBufferInfo e = desc;
                    dec.SetReferenceFrames(&e, earlier.empty() ? nullptr : earlier.data(), nullptr,
                                           nullptr);
                    codec_test::MemoryInput in(coded);
                    Orvix::MGLDecodeBitStream bits(0x4000);
                    bits.AttachInputStream(&in);
                    const uint32_t nFlags = uint32_t(Orvix::MGL_DECODE_TOP_DOWN) |
                                            (k == 1 ? uint32_t(Orvix::MGL_DECODE_DIFFERENCE) : 0u);
                    ASSERT_EQ(dec.DecodeFrame(&desc, out.data(), &bits, nFlags), 0);
                    EXPECT_EQ(out, recon) << "transformation " << info.m_nTransformation;
                    dPsnr[t][k] = MovieTest::Psnr(frames[k], recon, 4);
                    earlier = recon;
                }
            }
            for (int k = 0; k < 2; ++k) {
                std::printf(
                    "writer: sampling 0x%x, quantiser base %u, %s frame: PSNR %.1f dB "
                    "(transformation 1), %.1f dB (transformation 5)\n",
                    nSampling, nBase, k == 0 ? "key" : "forward", dPsnr[0][k], dPsnr[1][k]);
                EXPECT_GT(dPsnr[1][k], dPsnr[0][k] - 2.5);
                if (k == 0 && nBase == 9) {
                    EXPECT_GE(dPsnr[1][k], 30.0);
                }
            }
        }
    }
}
