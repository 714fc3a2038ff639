// The frame decoder's lossless frames: set-up, the header, the block
// rebuilding against hand-computed blocks, round trips through the
// test-support writer for every operation, scan order, architecture, version,
// plane count and store, reduced decoding, difference frames and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/base/codec/codec_test_support.h"
#include "common/media/movie/mgl_image_decoder.h"
#include "support/movie_writer.h"

using namespace Orvix;
using MirelGL::MGLImageBufferInfo;
using MovieWriter::Bytes;
using MovieWriter::LosslessOptions;

namespace {

// Version 1 is accepted with architecture -1 alone, while version 2 also takes -4 and -16. Loops
// over both versions therefore have to skip the pairs that Initialize refuses.
constexpr uint32_t kV1 = MGLImageDecoder::kLosslessVersion1;
constexpr uint32_t kV2 = MGLImageDecoder::kLosslessVersion2;

// Fields not set here stay zero. The sign of h carries the line order of the picture: a negative
// height means its first line is the top one, and tests pair it with MGL_DECODE_TOP_DOWN to get
// lines in memory order. nExponent is the power of two of the block edge, so 3 gives blocks of 8 x
// 8.
MGL_IMAGE_INFO LosslessInfo(int32_t nArchitecture, uint32_t nFormat, uint32_t nBits, uint32_t w,
                            int32_t h, uint32_t nExponent, uint32_t nVersion = kV2) {
    MGL_IMAGE_INFO info{};
    info.m_nVersion = nVersion;
    info.m_nTransformation = MGL_IMAGE_LOSSLESS;
    info.m_nArchitecture = nArchitecture;
    info.m_nFormatType = nFormat;
    info.m_nBitsPerPixel = nBits;
    info.m_nWidth = w;
    info.m_nHeight = h;
    info.m_nBlockSize = nExponent;
    return info;
}

// Lines are packed without padding and the pitch is positive, which lets ExpectedImage address
// pixel i at i * bytes. For w 39 and 24 bits the line pitch is 39 * 24 / 8 = 117. Tests that need
// another pitch change the field afterwards.
MGLImageBufferInfo LosslessDesc(uint32_t w, uint32_t h, uint32_t nFormat, uint32_t nDepth) {
    MGLImageBufferInfo d{};
    d.format = nFormat;
    d.depth = nDepth;
    d.width = int32_t(w);
    d.height = int32_t(h);
    d.pitchPixel = int32_t(nDepth / 8);
    d.pitchLine = int32_t(w * nDepth / 8);
    return d;
}

// Each call builds a new input and bit stream, so one decoder can be given several frames, or the
// same frame again, from its first byte. The input is attached by address and so is declared
// before the stream, which is destroyed first. The result is passed on unchanged: 0 for success, 1
// for a refused or broken frame, or the progress hook's own value.
int LosslessDecode(MGLImageDecoder& d, const Bytes& frame, const MGLImageBufferInfo& desc,
                   uint8_t* p, uint32_t nFlags) {
    codec_test::MemoryInput in(frame);
    MGLDecodeBitStream bits(0x4000);
    bits.AttachInputStream(&in);
    return d.DecodeFrame(&desc, p, &bits, nFlags);
}

// A picture of planes bytes per pixel with smooth parts and noise.
Bytes PlanePicture(uint32_t w, uint32_t h, uint32_t nPlanes, uint32_t nSeed) {
    // The raw generator output is used without a distribution class. The standard fixes the
    // mt19937 sequence, so a given size, plane count and seed yield the same picture on every
    // platform.
    std::mt19937 rng(nSeed);
    Bytes b(size_t(w) * h * nPlanes);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            for (uint32_t p = 0; p < nPlanes; ++p) {
                // Each plane has its own slope, and a step of 0, 40 or 80 changes every 7 columns
                // and 5 lines. At x 7, y 5, plane 0 this is 21 + 25 + (1 + 1) % 3 * 40 = 126.
                const uint32_t v = (x * (3 + p) + y * (5 + 2 * p)) + ((x / 7 + y / 5) % 3) * 40;
                // About one byte in four gets a random offset, and the sum wraps at 256. The
                // second draw happens only when the first is a multiple of 4, so changing the loop
                // order or the condition shifts all later noise.
                b[(size_t(y) * w + x) * nPlanes + p] = uint8_t(v + (rng() % 4 == 0 ? rng() : 0));
            }
        }
    }
    return b;
}

// The pixel bytes a store gives for planes P (missing ones 0) over the
// destination's bytes, as the store table reads.
void ExpectedPixel(uint32_t nFormat, uint32_t nDepth, bool bAdd, const uint8_t P[4], uint8_t* q) {
    // Added bytes wrap modulo 256 rather than saturate: 250 + 10 gives 4. Difference frames rely
    // on this, since a negative difference is held as its value modulo 256.
    auto set = [&](int i, uint8_t v, bool bAdded) { q[i] = bAdded ? uint8_t(q[i] + v) : v; };
    switch (nDepth) {
        // One plane is stored whatever the format says, and bAdd is ignored: the old byte is
        // replaced even in a difference frame.
        case 8:
            q[0] = P[0];
            return;
        case 16: {
            // Each plane gives its low five bits, not its top five, so 40 is stored as 8. Planes
            // 10, 20, 30 make 10 + 640 + 30720 = 31370, or 0x7A8A, written low byte first as 0x8A,
            // 0x7A. bAdd is not looked at here either.
            const uint32_t v = (P[0] & 0x1Fu) + ((uint32_t(P[1]) << 5) & 0x3E0u) +
                               ((uint32_t(P[2]) << 10) & 0x7C00u);
            q[0] = uint8_t(v);
            q[1] = uint8_t(v >> 8);
            return;
        }
        case 32:
            // Only these two exact format values carry the fourth plane into the fourth byte, and
            // that byte is added to like the others in a difference frame. Any other 32-bit format
            // goes on to the code below, 0x04000002 included.
            if (nFormat == 0x04000003 || nFormat == 0x04000001) {
                const bool bSwap = nFormat == 0x04000003;
                set(0, P[bSwap ? 2 : 0], bAdd);
                set(1, P[1], bAdd);
                set(2, P[bSwap ? 0 : 2], bAdd);
                set(3, P[3], bAdd);
                return;
            }
            if (!bAdd) {
                // A plain 32-bit store looks at the low 16 bits of the format only, so 0x00010003
                // swaps planes 0 and 2 just as 3 does. The fourth byte becomes 255 whatever P[3]
                // holds.
                const bool bSwap = (nFormat & 0xFFFF) == 3;
                set(0, P[bSwap ? 2 : 0], false);
                set(1, P[1], false);
                set(2, P[bSwap ? 0 : 2], false);
                q[3] = 255;
                return;
            }
            // A 32-bit difference store without the fourth plane behaves like the 24-bit one:
            // three bytes are added and the fourth keeps its old value.
            [[fallthrough]];
        default: {
            // Here the whole format value is compared, unlike the plain 32-bit case. With planes
            // 10, 20, 30 over 1, 2, 3, format 0x00050003 is therefore not swapped when adding and
            // gives 11, 22, 33, whereas format 3 gives 31, 22, 13.
            const bool bSwap = nFormat == 3;
            set(0, P[bSwap ? 2 : 0], bAdd);
            set(1, P[1], bAdd);
            set(2, P[bSwap ? 0 : 2], bAdd);
            return;
        }
    }
}

// The destination after a frame of the plane picture over its old bytes
// (top-down, the picture's size).
Bytes ExpectedImage(const Bytes& picture, uint32_t nPlanes, uint32_t w, uint32_t h,
                    uint32_t nFormat, uint32_t nDepth, bool bAdd, Bytes dest) {
    // dest is taken by value and already holds the old bytes, so bytes a store leaves alone, such
    // as the fourth of an added 32-bit pixel, come out as they went in.
    const uint32_t nBytes = nDepth / 8;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        // Cleared for each pixel because a picture of one or three planes fills only the front. A
        // one-plane picture in a 32-bit store of format 1 thus gives P0, 0, 0, 255.
        uint8_t P[4] = {0, 0, 0, 0};
        for (uint32_t p = 0; p < nPlanes; ++p) {
            P[p] = picture[i * nPlanes + p];
        }
        ExpectedPixel(nFormat, nDepth, bAdd, P, dest.data() + i * nBytes);
    }
    return dest;
}

struct Store {
    uint32_t nFormat, nDepth;
};
// Together these reach every branch of ExpectedPixel: both four-plane formats, the plain and
// swapped orders, a 3 found only in the low half of the format, and the 8 and 16-bit depths, where
// the format does not matter.
constexpr Store kStores[] = {
    {0x04000001, 32}, {0x04000003, 32}, {1, 32}, {3, 32}, {0x00010003, 32},
    {1, 24},          {3, 24},          {0, 8},  {0, 16},
};

// A progress hook that records the areas.
class RecordingDecoder : public MGLImageDecoder {
public:
    // The area is recorded before the decision to stop, so the list includes the one that stopped
    // the frame. The value 7 differs from the decoder's own 0 and 1, which shows that DecodeFrame
    // hands the hook's result back. The list is not cleared between frames.
    int OnDecodeProgress(const MGL_DECODE_PROGRESS& p) override {
        areas.push_back(p);
        return nStopAt >= 0 && int(areas.size()) == nStopAt ? 7 : 0;
    }
    std::vector<MGL_DECODE_PROGRESS> areas;
    // Counts from 1; a negative value lets every frame run to its end.
    int nStopAt = -1;
};

}  // namespace

// Checks which records Initialize accepts, by altering a single good record, and then the block
// grid derived from it. Each case changes one field, or the architecture together with the
// version, so a refusal can be traced to that change.
TEST(MGLImageDecoderLossless, InitializeChecksTheRecord) {
    struct Case {
        const char* what;
        MGL_IMAGE_INFO info;
        int nExpected;
    };
    const MGL_IMAGE_INFO good = LosslessInfo(-4, 1, 24, 100, 75, 3);
    // The record is passed by value, so the edit is made on a copy and good stays intact for the
    // next case.
    auto with = [](MGL_IMAGE_INFO i, auto f) {
        f(i);
        return i;
    };
    // The cases sit on both sides of each limit. Exponents 1 to 8 pass, giving edges of 2 to 256,
    // while 0 and 9 fail. INT32_MIN is refused as a height, its magnitude having no int32_t value.
    // The grey and alpha records keep 24 bits per pixel and are still accepted.
    const Case cases[] = {
        {"good", good, 0},
        {"-1 version 2", with(good, [](auto& i) { i.m_nArchitecture = -1; }), 0},
        {"-16 version 2", with(good, [](auto& i) { i.m_nArchitecture = -16; }), 0},
        {"-1 version 1",
         with(good,
              [](auto& i) {
                  i.m_nArchitecture = -1;
                  i.m_nVersion = kV1;
              }),
         0},
        // The first version never makes the Huffman tree or the model.
        {"-4 version 1", with(good, [](auto& i) { i.m_nVersion = kV1; }), 1},
        {"-16 version 1",
         with(good,
              [](auto& i) {
                  i.m_nArchitecture = -16;
                  i.m_nVersion = kV1;
              }),
         1},
        {"version 3", with(good, [](auto& i) { i.m_nVersion = 0x00020300; }), 1},
        {"version 0", with(good, [](auto& i) { i.m_nVersion = 0; }), 1},
        {"architecture -2", with(good, [](auto& i) { i.m_nArchitecture = -2; }), 1},
        {"format 4", with(good, [](auto& i) { i.m_nFormatType = 4; }), 1},
        {"grey", with(good, [](auto& i) { i.m_nFormatType = 2; }), 0},
        {"alpha", with(good, [](auto& i) { i.m_nFormatType = 0x04000003; }), 0},
        {"exponent 0", with(good, [](auto& i) { i.m_nBlockSize = 0; }), 1},
        {"exponent 1", with(good, [](auto& i) { i.m_nBlockSize = 1; }), 0},
        {"exponent 8", with(good, [](auto& i) { i.m_nBlockSize = 8; }), 0},
        {"exponent 9", with(good, [](auto& i) { i.m_nBlockSize = 9; }), 1},
        {"exponent 2^31", with(good, [](auto& i) { i.m_nBlockSize = 0x80000000u; }), 1},
        {"width 0", with(good, [](auto& i) { i.m_nWidth = 0; }), 1},
        {"width 16385", with(good, [](auto& i) { i.m_nWidth = 16385; }), 1},
        {"height INT32_MIN", with(good, [](auto& i) { i.m_nHeight = INT32_MIN; }), 1},
    };
    // A new decoder for each case keeps an earlier success from hiding a refusal.
    for (const Case& c : cases) {
        MGLImageDecoder d;
        EXPECT_EQ(d.Initialize(c.info), c.nExpected) << c.what;
    }
    MGLImageDecoder d;
    ASSERT_EQ(d.Initialize(good), 0);
    // The edge is 1 << 3 = 8. Column and row counts round up so that partial blocks are covered:
    // 100 / 8 gives 13 and 75 / 8 gives 10.
    EXPECT_EQ(d.GetBlockEdge(), 8u);
    EXPECT_EQ(d.GetBlockColumns(), 13u);
    EXPECT_EQ(d.GetBlockRows(), 10u);
}

// The four read orders over a 2 x 2 block of 3 planes (p, y, x).
TEST(MGLImageDecoderLossless, ScanTables) {
    MGLImageDecoder d;
    ASSERT_EQ(d.Initialize(LosslessInfo(-4, 1, 24, 4, 4, 1)), 0);
    auto at = [](uint32_t p, uint32_t y, uint32_t x) { return p * 4 + y * 2 + x; };
    // Orders 0 and 1 finish one plane before the next, by lines and by columns. Orders 2 and 3
    // take all planes of a pixel together, again by lines and by columns. The first four entries
    // are 0 1 2 3, then 0 2 1 3, then 0 4 8 1, then 0 4 8 2.
    const std::vector<uint32_t> expected[4] = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
        {at(0, 0, 0), at(0, 1, 0), at(0, 0, 1), at(0, 1, 1), at(1, 0, 0), at(1, 1, 0), at(1, 0, 1),
         at(1, 1, 1), at(2, 0, 0), at(2, 1, 0), at(2, 0, 1), at(2, 1, 1)},
        {at(0, 0, 0), at(1, 0, 0), at(2, 0, 0), at(0, 0, 1), at(1, 0, 1), at(2, 0, 1), at(0, 1, 0),
         at(1, 1, 0), at(2, 1, 0), at(0, 1, 1), at(1, 1, 1), at(2, 1, 1)},
        {at(0, 0, 0), at(1, 0, 0), at(2, 0, 0), at(0, 1, 0), at(1, 1, 0), at(2, 1, 0), at(0, 0, 1),
         at(1, 0, 1), at(2, 0, 1), at(0, 1, 1), at(1, 1, 1), at(2, 1, 1)},
    };
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(std::vector<uint32_t>(d.GetScanTable(k), d.GetScanTable(k) + 12), expected[k])
            << k;
    }
}

// Header bytes: the accepted combinations and a table of refusals.
TEST(MGLImageDecoderLossless, HeaderBytes) {
    struct Case {
        uint8_t h[4];
        int nExpected;
    };
    // The bytes are checked as a combination. A first byte of 1 goes with a last byte of 0, and 8
    // or 16 with a last byte of 8. The second byte has to be 0. The third may be 0 or 1, but 1 is
    // refused with 16, and 0x81 fails although its low bit is set.
    const Case cases[] = {
        {{16, 0, 0, 8}, 0}, {{8, 0, 0, 8}, 0},    {{8, 0, 1, 8}, 0}, {{1, 0, 0, 0}, 0},
        {{1, 0, 1, 0}, 0},  {{16, 0, 1, 8}, 1},   {{1, 0, 0, 8}, 1}, {{8, 0, 0, 0}, 1},
        {{8, 1, 0, 8}, 1},  {{8, 0, 2, 8}, 1},    {{2, 0, 0, 8}, 1}, {{16, 0, 0, 0}, 1},
        {{0, 0, 0, 0}, 1},  {{8, 0, 0x81, 8}, 1},
    };
    const MGL_IMAGE_INFO info = LosslessInfo(-4, 1, 24, 9, 7, 2);
    const Bytes picture = PlanePicture(9, 7, 3, 1);
    for (const Case& c : cases) {
        MovieWriter::LosslessEncoder enc(info);
        LosslessOptions o;
        o.bRawHeader = true;
        std::copy(c.h, c.h + 4, o.nHeader);
        // The table is written whenever the low bit of the third byte announces it, so that the
        // body agrees with the header and the accepted frames can be compared pixel by pixel.
        o.bTable = (c.h[2] & 1) != 0;
        const Bytes frame = enc.EncodeFrame(picture.data(), o);
        MGLImageDecoder d;
        ASSERT_EQ(d.Initialize(info), 0);
        Bytes out(9 * 7 * 4, 0);
        EXPECT_EQ(LosslessDecode(d, frame, LosslessDesc(9, 7, 1, 32), out.data(), 0), c.nExpected)
            << int(c.h[0]) << " " << int(c.h[1]) << " " << int(c.h[2]) << " " << int(c.h[3]);
        if (c.nExpected == 0) {
            EXPECT_EQ(out, ExpectedImage(picture, 3, 9, 7, 1, 32, false, Bytes(out.size())));
        }
    }
}

// Operation 0xC5 on three planes, by hand: planar order, P1 += P0, then the
// horizontal sums from the left column and the vertical sums from the upper
// line, over two blocks side by side so that the carries show.
TEST(MGLImageDecoderLossless, OperationC5ByHand) {
    // Exponent 1 over 4 x 2 gives exactly two blocks of 2 x 2 with three planes, 12 coded bytes
    // each, few enough to follow on paper.
    const MGL_IMAGE_INFO info = LosslessInfo(-1, 1, 24, 4, -2, 1);
    // Read bytes of block 0 and block 1: planes of 2 x 2.
    const std::vector<int8_t> read[2] = {
        {1, 2, 3, 4, 10, 20, 30, 40, 5, 0, 0, 7},
        {1, 1, 1, 1, 0, 0, 0, -1, 2, 2, 2, 2},
    };
    codec_test::MemoryOutput out;
    MGLEncodeBitStream bits(64);
    bits.AttachOutputStream(&out);
    for (uint32_t b : {8u, 0u, 0u, 8u}) {
        // PutBits takes its bits from the top of the 32-bit word, hence the shift by 24 for 8 bits
        // and by 28 for 4.
        bits.PutBits(b << 24, 8);
    }
    // One zero bit stands between the four header bytes and the first block. BadFrames shows that
    // a frame with this bit set is refused.
    bits.PutBits(0, 1);
    for (const auto& r : read) {
        // Under architecture -1 the stream carries just four bits of operation, the low half of
        // 0xC5. The operation comes directly before the coded bytes of its own block.
        bits.PutBits(5u << 28, 4);
        codec_test::EncodeGammaRuns(bits, r);
    }
    // The codes need not end on a byte boundary, so the writer is flushed before out.m_data is
    // read as a frame.
    bits.Flush();
    // Block 0: P1 += P0 gives 11 22 / 33 44. Horizontal sums from a clear
    // left column: P0 1 3 / 3 7, P1 11 33 / 33 77, P2 5 5 / 0 7, leaving the
    // left column 3 7 33 77 5 7. Vertical sums from a clear upper line: P0
    // 1 3 / 4 10, P1 11 33 / 44 110, P2 5 5 / 5 12.
    // Block 1: P1 += P0 gives 1 1 / 1 0. Horizontal sums from the left column:
    // P0 4 5 / 8 9, P1 34 35 / 78 78, P2 7 9 / 9 11; vertical sums from its
    // own clear upper line: P0 4 5 / 12 14, P1 34 35 / 112 113, P2 7 9 / 16 20.
    MGLImageDecoder d;
    ASSERT_EQ(d.Initialize(info), 0);
    // The fill value 0xEE occurs nowhere in the expected result, so a byte the decoder leaves out
    // would show.
    Bytes pixels(4 * 2 * 3, 0xEE);
    ASSERT_EQ(LosslessDecode(d, out.m_data, LosslessDesc(4, 2, 1, 24), pixels.data(),
                             MGL_DECODE_TOP_DOWN),
              0);
    // Block 0 at x 0-1, block 1 at x 2-3; P0, P1, P2 in byte order (format 1).
    const Bytes want = {
        1, 11, 5, 3,  33,  5,  4,  34,  7,  5,  35,  9,  // line 0
        4, 44, 5, 10, 110, 12, 12, 112, 16, 14, 113, 20  // line 1
    };
    EXPECT_EQ(pixels, want);
}

// A 4 x 4 picture with exponent 3 is one block whose store covers 4 lines of
// 4 pixels; nothing else of a larger destination is touched.
TEST(MGLImageDecoderLossless, SmallPictureIsOneBlock) {
    const MGL_IMAGE_INFO info = LosslessInfo(-4, 1, 24, 4, 4, 3);
    const Bytes picture = PlanePicture(4, 4, 3, 9);
    MovieWriter::LosslessEncoder enc(info);
    const Bytes frame = enc.EncodeFrame(picture.data(), LosslessOptions{});
    RecordingDecoder d;
    ASSERT_EQ(d.Initialize(info), 0);
    EXPECT_EQ(d.GetBlockColumns(), 1u);
    EXPECT_EQ(d.GetBlockRows(), 1u);
    MGLImageBufferInfo desc = LosslessDesc(8, 8, 1, 32);
    // The destination is twice the picture's size each way, and the fill marks what must stay as
    // it was. The picture lands at the start of the buffer even though the destination is
    // bottom-up and has lines to spare.
    Bytes out(8 * 8 * 4, 0x5A);
    ASSERT_EQ(LosslessDecode(d, frame, desc, out.data(), 0), 0);
    ASSERT_EQ(d.areas.size(), 1u);
    EXPECT_EQ(d.areas[0].x, 0);
    EXPECT_EQ(d.areas[0].y, 0);
    // The reported area is clipped to the picture: 4 x 4, not the block's full 8 x 8.
    EXPECT_EQ(d.areas[0].width, 4);
    EXPECT_EQ(d.areas[0].height, 4);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            const uint8_t* q = out.data() + (y * 8 + x) * 4;
            if (x < 4 && y < 4) {
                const uint8_t* s = picture.data() + (y * 4 + x) * 3;
                EXPECT_EQ(Bytes(q, q + 4), Bytes({s[0], s[1], s[2], 255}));
            } else {
                EXPECT_EQ(Bytes(q, q + 4), Bytes(4, 0x5A)) << x << " " << y;
            }
        }
    }
}

// Every operation byte (every scan order, plane operation and horizontal
// flag, raw blocks), with and without the table, through every architecture
// and version, plane count and store, at several block sizes: bit-exact.
TEST(MGLImageDecoderLossless, RoundTripsThroughTheWriter) {
    struct Picture {
        uint32_t nFormat, nBits, nPlanes;
    };
    // Both 8-bit records decode as a single plane, the last one although its format is 1. The
    // plane count follows the bits per pixel here.
    const Picture pictures[] = {{1, 24, 3}, {3, 24, 3}, {0x04000001, 32, 4}, {2, 8, 1}, {1, 8, 1}};
    std::vector<uint8_t> allOps(256);
    for (uint32_t i = 0; i < 256; ++i) {
        // 7 is odd and so shares no factor with 256, which makes i * 7 modulo 256 reach each byte
        // exactly once: 0, 7, 14 and so on to 252, then 3.
        allOps[i] = uint8_t(i * 7);  // every byte, neighbours differing
    }
    int nRuns = 0;
    for (int32_t nArch : {-1, -4, -16}) {
        for (uint32_t nVersion : {kV1, kV2}) {
            // Initialize refuses version 1 with any architecture but -1.
            if (nVersion == kV1 && nArch != -1) {
                continue;
            }
            for (const Picture& pic : pictures) {
                for (uint32_t nExponent : {1u, 2u, 4u}) {
                    for (bool bTable : {false, true}) {
                        // A frame with the table is refused under architecture -16; BadFrames
                        // covers that pair.
                        if (bTable && nArch == -16) {
                            continue;
                        }
                        // 2 x 2 blocks: 300 of them, every operation byte.
                        const uint32_t w = 39, h = 30;
                        const MGL_IMAGE_INFO info = LosslessInfo(nArch, pic.nFormat, pic.nBits, w,
                                                                 -int32_t(h), nExponent, nVersion);
                        const Bytes picture = PlanePicture(w, h, pic.nPlanes, nRuns);
                        MovieWriter::LosslessEncoder enc(info);
                        LosslessOptions o;
                        o.operations = allOps;
                        // Larger blocks use up only part of the list: 39 x 30 has 10 x 8 = 80
                        // blocks at exponent 2 and 3 x 2 = 6 at exponent 4. Starting each run
                        // elsewhere spreads the operations over the runs. Run 1 starts at index
                        // 53, whose byte is 53 * 7 modulo 256 = 115.
                        std::rotate(o.operations.begin(), o.operations.begin() + (nRuns * 53) % 256,
                                    o.operations.end());
                        o.bTable = bTable;
                        // Exponent 2 takes the frames whose first header byte is 1 and the others
                        // those with 8, so both kinds pass through every architecture, plane count
                        // and store.
                        o.nHeader0 = nExponent == 2 ? 1 : 8;
                        const Bytes frame = enc.EncodeFrame(picture.data(), o);
                        MGLImageDecoder d;
                        ASSERT_EQ(d.Initialize(info), 0);
                        // One decoder decodes the same frame for all the stores. This also demands
                        // that a finished frame leaves nothing behind that alters the next one.
                        for (const Store& s : kStores) {
                            const MGLImageBufferInfo desc = LosslessDesc(w, h, s.nFormat, s.nDepth);
                            Bytes out(size_t(desc.pitchLine) * h, 0x33);
                            // A negative height and a top-down destination:
                            // lines in memory order.
                            ASSERT_EQ(
                                LosslessDecode(d, frame, desc, out.data(), MGL_DECODE_TOP_DOWN), 0)
                                << nArch << " " << nVersion << " " << pic.nFormat << " "
                                << nExponent << " " << bTable << " " << s.nDepth;
                            const Bytes want =
                                ExpectedImage(picture, pic.nPlanes, w, h, s.nFormat, s.nDepth,
                                              false, Bytes(out.size(), 0x33));
                            ASSERT_EQ(out, want) << nArch << " " << nVersion << " " << pic.nFormat
                                                 << " " << nExponent << " " << bTable << " "
                                                 << s.nFormat << "/" << s.nDepth;
                        }
                        // Also the seed of the picture and the source of the rotation, so it has
                        // to advance once per encoded frame and not once per store.
                        ++nRuns;
                    }
                }
            }
        }
    }
    // Guards against a change to the skips above that would leave nothing to run. As they stand
    // the count is 60 + 30 + 15 = 105 for architectures -1, -4 and -16.
    EXPECT_GT(nRuns, 0);
}

// Blocks of 256 x 256 (the largest edge) and a picture of partial blocks.
TEST(MGLImageDecoderLossless, LargestBlocks) {
    for (int32_t nArch : {-1, -4, -16}) {
        // With an edge of 256 this makes 2 x 2 blocks: one full, one 44 wide, one 4 high and one
        // 44 x 4 in the corner.
        const uint32_t w = 300, h = 260;
        const MGL_IMAGE_INFO info = LosslessInfo(nArch, 0x04000003, 32, w, int32_t(h), 8);
        const Bytes picture = PlanePicture(w, h, 4, 3);
        MovieWriter::LosslessEncoder enc(info);
        LosslessOptions o;
        // Four operations for the four blocks.
        o.operations = {0xC5, 0x7B, 0x2F, 0x00};
        const Bytes frame = enc.EncodeFrame(picture.data(), o);
        MGLImageDecoder d;
        ASSERT_EQ(d.Initialize(info), 0);
        const MGLImageBufferInfo desc = LosslessDesc(w, h, 0x04000003, 32);
        Bytes out(size_t(w) * h * 4, 0);
        // A positive height and a bottom-up destination: lines in memory order.
        ASSERT_EQ(LosslessDecode(d, frame, desc, out.data(), 0), 0) << nArch;
        EXPECT_EQ(out, ExpectedImage(picture, 4, w, h, 0x04000003, 32, false, Bytes(out.size())))
            << nArch;
    }
}

// Orientation: a positive height into a top-down destination writes the
// first line last.
TEST(MGLImageDecoderLossless, BottomUpDestination) {
    // Neither side is a multiple of the edge 4, so the last column of blocks is 1 wide and the
    // last row 3 high. Partial blocks have to be clipped properly while the lines are written in
    // reverse.
    const uint32_t w = 13, h = 11;
    const MGL_IMAGE_INFO info = LosslessInfo(-4, 1, 24, w, int32_t(h), 2);
    const Bytes picture = PlanePicture(w, h, 3, 5);
    MovieWriter::LosslessEncoder enc(info);
    const Bytes frame = enc.EncodeFrame(picture.data(), LosslessOptions{});
    MGLImageDecoder d;
    ASSERT_EQ(d.Initialize(info), 0);
    Bytes out(size_t(w) * h * 3, 0);
    ASSERT_EQ(LosslessDecode(d, frame, LosslessDesc(w, h, 1, 24), out.data(), MGL_DECODE_TOP_DOWN),
              0);
    const Bytes topDown = ExpectedImage(picture, 3, w, h, 1, 24, false, Bytes(out.size()));
    for (uint32_t y = 0; y < h; ++y) {
        EXPECT_EQ(Bytes(out.begin() + (h - 1 - y) * w * 3, out.begin() + (h - y) * w * 3),
                  Bytes(topDown.begin() + y * w * 3, topDown.begin() + (y + 1) * w * 3))
            << y;
    }
}

// Difference frames add to the destination, or to the earlier reference
// copied in first; 16-bit and 8-bit stores set whatever the flag.
TEST(MGLImageDecoderLossless, DifferenceFramesAdd) {
    const uint32_t w = 19, h = 9;
    for (const Store& s : kStores) {
        for (bool bReference : {false, true}) {
            // Four planes, so that the stores that add a fourth byte have something to add.
            const MGL_IMAGE_INFO info = LosslessInfo(-4, 0x04000001, 32, w, -int32_t(h), 2);
            const Bytes delta = PlanePicture(w, h, 4, 11);
            MovieWriter::LosslessEncoder enc(info);
            const Bytes frame = enc.EncodeFrame(delta.data(), LosslessOptions{});
            MGLImageDecoder d;
            ASSERT_EQ(d.Initialize(info), 0);
            const MGLImageBufferInfo desc = LosslessDesc(w, h, s.nFormat, s.nDepth);
            const Bytes base = codec_test::RandomBytes(size_t(desc.pitchLine) * h, 4);
            // With a reference, the destination starts as 0x77 and not as the base. Were the
            // reference not copied in before the blocks are added, the sums would be taken over
            // 0x77 and the comparison would fail. Without one, the base itself is the old content.
            Bytes out = bReference ? Bytes(base.size(), 0x77) : base;
            if (bReference) {
                // Has to be set before the frame is decoded, with a descriptor that matches the
                // destination.
                d.SetReferenceFrames(&desc, base.data(), nullptr, nullptr);
            }
            ASSERT_EQ(LosslessDecode(d, frame, desc, out.data(),
                                     MGL_DECODE_DIFFERENCE | MGL_DECODE_TOP_DOWN),
                      0)
                << s.nDepth;
            // One expectation serves both ways, because adding to the destination and adding to a
            // copied reference must give the same image.
            EXPECT_EQ(out, ExpectedImage(delta, 4, w, h, s.nFormat, s.nDepth, true, base))
                << s.nFormat << "/" << s.nDepth << " " << bReference;
        }
    }
    // A reference of another depth cannot be copied: the frame fails.
    const MGL_IMAGE_INFO info = LosslessInfo(-4, 1, 24, w, -int32_t(h), 2);
    MovieWriter::LosslessEncoder enc(info);
    const Bytes frame = enc.EncodeFrame(PlanePicture(w, h, 3, 1).data(), LosslessOptions{});
    MGLImageDecoder d;
    ASSERT_EQ(d.Initialize(info), 0);
    // The reference has 24 bits against a destination of 32, with equal width and height, so the
    // depth is the only thing that can make the copy fail.
    const MGLImageBufferInfo ref = LosslessDesc(w, h, 1, 24);
    Bytes refPixels(size_t(ref.pitchLine) * h);
    d.SetReferenceFrames(&ref, refPixels.data(), nullptr, nullptr);
    Bytes out(size_t(w) * h * 4);
    EXPECT_EQ(
        LosslessDecode(d, frame, LosslessDesc(w, h, 1, 32), out.data(), MGL_DECODE_DIFFERENCE), 1);
}

// Reduced decoding of 64 x 64 with 8 x 8 blocks writes an 8 x 8 image from
// the first pixel of each block.
TEST(MGLImageDecoderLossless, ReducedDecoding) {
    for (int32_t nArch : {-1, -4, -16}) {
        const MGL_IMAGE_INFO info = LosslessInfo(nArch, 1, 24, 64, -64, 3);
        const Bytes picture = PlanePicture(64, 64, 3, 2);
        MovieWriter::LosslessEncoder enc(info);
        LosslessOptions o;
        o.operations = {0xC5, 0x56, 0x00, 0xBF, 0x40};
        const Bytes frame = enc.EncodeFrame(picture.data(), o);
        RecordingDecoder d;
        ASSERT_EQ(d.Initialize(info), 0);
        // Holds one pixel per block, 64 / 8 = 8 each way, and is far too small for the full
        // picture. A decoder that did not reduce would have no room to write it.
        Bytes out(8 * 8 * 4, 0);
        ASSERT_EQ(LosslessDecode(d, frame, LosslessDesc(8, 8, 1, 32), out.data(),
                                 MGL_DECODE_REDUCED | MGL_DECODE_TOP_DOWN),
                  0);
        for (uint32_t y = 0; y < 8; ++y) {
            for (uint32_t x = 0; x < 8; ++x) {
                // The first pixel of block (x, y) lies at column x * 8 of line y * 8. For block
                // (1, 1) that is byte (8 * 64 + 8) * 3 = 1560 of the picture.
                const uint8_t* s = picture.data() + ((y * 8) * 64 + x * 8) * 3;
                const uint8_t* q = out.data() + (y * 8 + x) * 4;
                EXPECT_EQ(Bytes(q, q + 4), Bytes({s[0], s[1], s[2], 255}))
                    << nArch << " " << x << " " << y;
            }
        }
        // One area is reported per block, counted in pixels of the reduced image. Blocks run along
        // the rows, so index 9 = 1 * 8 + 1 is the second block of the second row.
        ASSERT_EQ(d.areas.size(), 64u);
        EXPECT_EQ(d.areas[9].x, 1);
        EXPECT_EQ(d.areas[9].y, 1);
        EXPECT_EQ(d.areas[9].width, 1);
        EXPECT_EQ(d.areas[9].height, 1);
        // The full-size destination is not needed, but one too small is refused.
        EXPECT_EQ(
            LosslessDecode(d, frame, LosslessDesc(7, 8, 1, 32), out.data(), MGL_DECODE_REDUCED), 1);
    }
}

// Calls the selected store functions directly, without a frame, on one pixel of four planes. It
// ties each format, depth and flag to exact bytes written by hand, so it does not depend on
// ExpectedPixel being right.
TEST(MGLImageDecoderLossless, StoreTable) {
    MGLImageDecoder d;
    // A 1 x 1 block of four planes (edge 1): P0..P3 = 10, 20, 30, 40.
    const uint8_t block[4] = {10, 20, 30, 40};
    struct Case {
        uint32_t nFormat, nDepth;
        bool bAdd;
        Bytes expected;  // over 1, 2, 3, 4
    };
    // A format is matched loosely or exactly depending on the store. 0x04000002 gets 255 as its
    // fourth byte and not plane 3, and the 8-bit row with format 5 replaces its byte in spite of
    // the difference flag. The 24-bit rows list a fourth byte of 4 to show that the store stops
    // after three.
    const Case cases[] = {
        {0, 8, false, {10}},
        {5, 8, true, {10}},
        {0, 16, false, {uint8_t(10 + (20 << 5)), uint8_t(((20 << 5) >> 8) + ((30 << 10) >> 8))}},
        {0x04000003, 32, false, {30, 20, 10, 40}},
        {0x04000003, 32, true, {31, 22, 13, 44}},
        {0x04000001, 32, false, {10, 20, 30, 40}},
        {0x04000001, 32, true, {11, 22, 33, 44}},
        {3, 32, false, {30, 20, 10, 255}},
        {0x00050003, 32, false, {30, 20, 10, 255}},
        {1, 32, false, {10, 20, 30, 255}},
        {0x04000002, 32, false, {10, 20, 30, 255}},
        {3, 32, true, {31, 22, 13, 4}},
        {0x00050003, 32, true, {11, 22, 33, 4}},
        {1, 32, true, {11, 22, 33, 4}},
        {3, 24, false, {30, 20, 10, 4}},
        {3, 24, true, {31, 22, 13, 4}},
        {1, 24, false, {10, 20, 30, 4}},
        {0x00010003, 24, true, {11, 22, 33, 4}},
    };
    for (const Case& c : cases) {
        PFN_MGL_LOSSLESS_STORE pfn =
            d.SelectLosslessStore(c.nFormat, c.nDepth, c.bAdd ? MGL_DECODE_DIFFERENCE : 0);
        ASSERT_NE(pfn, nullptr);
        Bytes out = {1, 2, 3, 4};
        // The arguments after the block are its edge, then the width and the number of lines to
        // store. A stride of 0 will do because only one line is written.
        pfn(out.data(), 0, block, 1, 1, 1);
        Bytes want = c.expected;
        // Bytes beyond those a case lists are filled in from the result itself and so are not
        // checked. The 8-bit rows compare one byte and the 16-bit rows two.
        want.insert(want.end(), out.begin() + long(want.size()), out.end());
        EXPECT_EQ(out, want) << std::hex << c.nFormat << " " << std::dec << c.nDepth << " "
                             << c.bAdd;
    }
    // Depths without a store give a null function. DecodeFrame turns this into a failed frame, as
    // the 12-bit case in BadFrames shows.
    for (uint32_t nDepth : {0u, 1u, 15u, 48u, 64u}) {
        EXPECT_EQ(d.SelectLosslessStore(1, nDepth, 0), nullptr) << nDepth;
    }
}

// Every store over blocks wider than a vector step, with a partial step at
// the end of each line, for plain and difference frames.
TEST(MGLImageDecoderLossless, StoresOverWideBlocks) {
    MGLImageDecoder d;
    // The block has an edge of 32 but only 29 columns and 3 lines are stored, as for a block cut
    // off by the picture's border. 29 is not a multiple of 4, 8 or 16.
    const uint32_t e = 32, w = 29, n = 3;
    const Bytes block = codec_test::RandomBytes(size_t(4) * e * e, 21);
    for (const Store& s : kStores) {
        for (bool bAdd : {false, true}) {
            const PFN_MGL_LOSSLESS_STORE pfn =
                d.SelectLosslessStore(s.nFormat, s.nDepth, bAdd ? MGL_DECODE_DIFFERENCE : 0);
            ASSERT_NE(pfn, nullptr);
            const uint32_t nBytes = s.nDepth / 8;
            // Five bytes more than a full block line makes the stride odd at every depth, so
            // successive lines begin at different alignments. At 32 bits it is 32 * 4 + 5 = 133.
            const intptr_t nStride = intptr_t(e) * nBytes + 5;
            const Bytes base = codec_test::RandomBytes(size_t(nStride) * n, 22);
            Bytes out = base;
            pfn(out.data(), nStride, block.data(), e, w, n);
            Bytes want = base;
            for (uint32_t y = 0; y < n; ++y) {
                for (uint32_t x = 0; x < w; ++x) {
                    uint8_t P[4];
                    for (uint32_t p = 0; p < 4; ++p) {
                        P[p] = block[size_t(p) * e * e + size_t(y) * e + x];
                    }
                    ExpectedPixel(s.nFormat, s.nDepth, bAdd, P,
                                  want.data() + intptr_t(y) * nStride + intptr_t(x) * nBytes);
                }
            }
            // The whole buffer is compared, so a store that writes past column 29 or into the gap
            // between lines fails here.
            EXPECT_EQ(out, want) << std::hex << s.nFormat << std::dec << " " << s.nDepth << " "
                                 << bAdd;
        }
    }
}

// The table coded ahead under architecture -16 has no model to read it:
// refused at the frame. Short data, a set zero bit, a missing store and the
// progress result fail, with the blocks before the failure kept.
TEST(MGLImageDecoderLossless, BadFrames) {
    // With an edge of 4 this is 4 x 2 blocks, two block rows, so a frame can break in the second
    // row after the first is complete.
    const uint32_t w = 16, h = 8;
    {
        const MGL_IMAGE_INFO info = LosslessInfo(-16, 1, 24, w, -int32_t(h), 2);
        MovieWriter::LosslessEncoder enc(info);
        LosslessOptions o;
        o.bTable = true;
        const Bytes frame = enc.EncodeFrame(PlanePicture(w, h, 3, 1).data(), o);
        MGLImageDecoder d;
        // The record itself is valid. Only the frame's header reveals the table, so the refusal
        // has to come from DecodeFrame.
        ASSERT_EQ(d.Initialize(info), 0);
        Bytes out(w * h * 4);
        EXPECT_EQ(
            LosslessDecode(d, frame, LosslessDesc(w, h, 1, 32), out.data(), MGL_DECODE_TOP_DOWN),
            1);
    }
    for (int32_t nArch : {-1, -4, -16}) {
        const MGL_IMAGE_INFO info = LosslessInfo(nArch, 1, 24, w, -int32_t(h), 2);
        const Bytes picture = PlanePicture(w, h, 3, 8);
        MovieWriter::LosslessEncoder enc(info);
        const Bytes frame = enc.EncodeFrame(picture.data(), LosslessOptions{});
        const Bytes want = ExpectedImage(picture, 3, w, h, 1, 32, false, Bytes(w * h * 4));
        MGLImageDecoder d;
        ASSERT_EQ(d.Initialize(info), 0);
        // Cut short: fails, and the first block row is already there.
        Bytes shortFrame(frame.begin(), frame.begin() + long(frame.size() * 2 / 3));
        Bytes out(w * h * 4, 0);
        // Two thirds of the frame reach past the first block row but not to the end of the second.
        // The decoder reports the failure and does not take back what it has stored.
        EXPECT_EQ(LosslessDecode(d, shortFrame, LosslessDesc(w, h, 1, 32), out.data(),
                                 MGL_DECODE_TOP_DOWN),
                  1)
            << nArch;
        // One block row is 4 lines of 16 pixels of 4 bytes, 256 bytes in all. The lines below are
        // not compared, as how far the second row gets depends on the coding.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + w * 4 * 4),
                  Bytes(want.begin(), want.begin() + w * 4 * 4))
            << nArch;
        // The zero bit set.
        Bytes badBit = frame;
        // Byte 4 is the first after the header, and its top bit is the first one read: the zero
        // bit that OperationC5ByHand writes by itself.
        badBit[4] |= 0x80;
        EXPECT_EQ(
            LosslessDecode(d, badBit, LosslessDesc(w, h, 1, 32), out.data(), MGL_DECODE_TOP_DOWN),
            1)
            << nArch;
        EXPECT_EQ(
            LosslessDecode(d, Bytes{}, LosslessDesc(w, h, 1, 32), out.data(), MGL_DECODE_TOP_DOWN),
            1)
            << nArch;
        // No store for 12 bits; destinations too small.
        EXPECT_EQ(
            LosslessDecode(d, frame, LosslessDesc(w, h, 1, 12), out.data(), MGL_DECODE_TOP_DOWN),
            1);
        // One column short, then one line short: a full-size decode needs room for the whole
        // picture and does not clip it to the destination.
        EXPECT_EQ(LosslessDecode(d, frame, LosslessDesc(w - 1, h, 1, 32), out.data(),
                                 MGL_DECODE_TOP_DOWN),
                  1);
        EXPECT_EQ(LosslessDecode(d, frame, LosslessDesc(w, h - 1, 1, 32), out.data(),
                                 MGL_DECODE_TOP_DOWN),
                  1);
        MGLImageBufferInfo narrow = LosslessDesc(w, h, 1, 32);
        // 63 bytes for lines that need 16 * 4 = 64. Width and height are right, so the pitch has
        // to be checked on its own.
        narrow.pitchLine = int32_t(w * 4 - 1);
        EXPECT_EQ(LosslessDecode(d, frame, narrow, out.data(), MGL_DECODE_TOP_DOWN), 1);
        // The whole frame still decodes after the failures.
        std::fill(out.begin(), out.end(), 0);
        // The same decoder has just failed seven times and must still give the exact image. The
        // destination is cleared first, so pixels kept from the cut frame cannot help the
        // comparison.
        ASSERT_EQ(
            LosslessDecode(d, frame, LosslessDesc(w, h, 1, 32), out.data(), MGL_DECODE_TOP_DOWN),
            0);
        EXPECT_EQ(out, want);
        RecordingDecoder r;
        // Stops at the third of eight blocks. The hook's 7 must come back instead of a plain
        // failure, and no further block may be reported.
        r.nStopAt = 3;
        ASSERT_EQ(r.Initialize(info), 0);
        EXPECT_EQ(
            LosslessDecode(r, frame, LosslessDesc(w, h, 1, 32), out.data(), MGL_DECODE_TOP_DOWN),
            7);
        EXPECT_EQ(r.areas.size(), 3u);
    }
}

// The filter output is cleared: lossless frames never write a filtered copy.
TEST(MGLImageDecoderLossless, FilterOutputCleared) {
    const MGL_IMAGE_INFO info = LosslessInfo(-4, 1, 24, 8, 8, 2);
    MovieWriter::LosslessEncoder enc(info);
    const Bytes frame = enc.EncodeFrame(PlanePicture(8, 8, 3, 1).data(), LosslessOptions{});
    MGLImageDecoder d;
    ASSERT_EQ(d.Initialize(info), 0);
    MGLImageBufferInfo filter = LosslessDesc(8, 8, 1, 32);
    Bytes filtered(8 * 8 * 4, 0x12);
    // Set directly on the decoder after Initialize, as a leftover from other frames would be. Even
    // with MGL_DECODE_FORCE_FILTER the lossless frame must drop the pointer and leave the buffer
    // at 0x12, so a filter output has to be set again after such a frame.
    d.m_pFilterInfo = &filter;
    d.m_pFilterPixels = filtered.data();
    Bytes out(8 * 8 * 4);
    ASSERT_EQ(
        LosslessDecode(d, frame, LosslessDesc(8, 8, 1, 32), out.data(), MGL_DECODE_FORCE_FILTER),
        0);
    EXPECT_EQ(d.m_pFilterInfo, nullptr);
    EXPECT_EQ(filtered, Bytes(8 * 8 * 4, 0x12));
}
