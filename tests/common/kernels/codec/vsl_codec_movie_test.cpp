// Motion compensation: the row kernels against byte-wise references, the
// macroblock-row prediction in both forms and the strip prediction.
#include "common/kernels/codec/vsl_codec_movie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "common/kernels/vsl_processor.h"
#include "support/processor_word.h"

namespace {

using QgxTest::ProcessorWord;

constexpr uint32_t kMovieMmx = VSL_PROCESSOR_MMX;
constexpr uint32_t kMovieAll = VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2;

TEST(CodecMovie, RightAverageExamples) {
    alignas(16) uint8_t src[2 * 128] = {};
    src[0] = 1;
    src[4] = 2;
    uint8_t dst[64];
    vslMotionKernelTable[1](src, 128, dst);
    EXPECT_EQ(dst[0], 2);
    vslMotionKernelTable[5](src, 128, dst);
    EXPECT_EQ(dst[0], 1);
}

// Byte i of a row: entry e on source s (line step ls) with destination d.
uint8_t KernelReference(int e, const uint8_t* s, intptr_t ls, const uint8_t* d, int i) {
    auto r = [](int a, int b) { return (a + b + 1) >> 1; };
    auto h = [](int a, int b) { return (a >> 1) + (b >> 1); };
    const int a = s[i], b = s[i + 4], c = s[i + ls], dd = s[i + ls + 4];
    int v;
    switch (e % 8 < 4 || e >= 8 ? e % 4 : e) {
        case 0:
        case 4:
            v = a;
            break;
        case 1:
            v = r(a, b);
            break;
        case 2:
            v = r(a, c);
            break;
        case 3:
            v = r(r(a, b), r(c, dd));
            break;
        case 5:
            v = h(a, b);
            break;
        default:  // 6 and 7
            v = h(a, c);
            break;
    }
    return uint8_t(e >= 8 ? r(v, d[i]) : v);
}

TEST(CodecMovie, EveryKernelAgreesWithItsReference) {
    std::mt19937 rng(2);
    const intptr_t ls = 96;
    std::vector<uint8_t> src(3 * ls);
    for (auto& v : src)
        v = uint8_t(rng());
    for (int e = 0; e < 12; ++e) {
        uint8_t dst[64], before[64];
        for (auto& v : dst)
            v = uint8_t(rng());
        std::memcpy(before, dst, 64);
        const uint8_t* next = vslMotionKernelTable[e](src.data(), ls, dst);
        EXPECT_EQ(next, src.data() + ls);
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(dst[i], KernelReference(e, src.data(), ls, before, i)) << e << " " << i;
    }
    uint8_t first[64], dst[64];
    for (auto& v : first)
        v = uint8_t(rng());
    EXPECT_EQ(vslMotionAverageRows(first, src.data(), ls, dst), src.data() + ls);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(dst[i], (first[i] >> 1) + (src[i] >> 1));
}

// A picture row of 4-byte pixels with two reference pictures.
struct MovieRow {
    MovieRow(int32_t width, int32_t height, int32_t bpp = 4)
        : stride(width * bpp + 32),
          refStride(width * 4 + 64),
          target(size_t(stride) * 21, 0xEE),
          ref1(size_t(refStride) * 18),
          ref2(size_t(refStride) * 18),
          out(size_t(width) * 4 * 16) {
        std::mt19937 rng(width * 7 + height);
        for (auto& v : ref1)
            v = uint8_t(rng());
        for (auto& v : ref2)
            v = uint8_t(rng());
        ctx.nWidth = width;
        ctx.nRowHeight = height;
        ctx.nBytesPerPixel = bpp;
        ctx.nStride = stride;
        ctx.pTarget = target.data();
        ctx.first = {0, 32, refStride};
        ctx.second = {0, 32, refStride};
        refs.resize((width + 15) / 16);
        ctx.pReferences = refs.data();
    }
    int32_t stride, refStride;
    std::vector<uint8_t> target, ref1, ref2, out;
    std::vector<VSLMotionReference> refs;
    VSLMovieContext ctx{};
};

TEST(CodecMovie, PredictsWithTheKernelsInBothForms) {
    for (uint32_t word : {kMovieMmx, kMovieAll}) {
        ProcessorWord w(word);
        const bool sse = word & VSL_PROCESSOR_SSE;
        MovieRow m(64, 16);
        // Block 0: first only, half-pel 3; block 1: both, 1 and 2; block 2:
        // none; block 3: second only, half-pel 1.
        m.refs[0] = {m.ref1.data() + 8, nullptr, 3, 0};
        m.refs[1] = {m.ref1.data() + 80, m.ref2.data() + 96, 1, 2};
        m.refs[2] = {nullptr, nullptr, 0, 0};
        m.refs[3] = {nullptr, m.ref2.data() + 4, 0, 1};
        ASSERT_EQ(vslPredictMacroblocks(&m.ctx), 0);
        for (int y = 0; y < 16; ++y) {
            const uint8_t* row = m.target.data() + y * m.stride;
            for (int i = 0; i < 64; ++i) {
                const uint8_t* r1 = m.ref1.data() + y * m.refStride;
                const uint8_t* r2 = m.ref2.data() + y * m.refStride;
                const intptr_t ls = m.refStride;
                ASSERT_EQ(row[i], KernelReference(sse ? 3 : 7, r1 + 8, ls, nullptr, i))
                    << y << " " << i;
                uint8_t two;
                if (sse) {
                    const uint8_t d = KernelReference(1, r1 + 80, ls, nullptr, i);
                    two = KernelReference(10, r2 + 96, ls, &d - i, i);
                } else {
                    const int a = KernelReference(5, r1 + 80, ls, nullptr, i);
                    two = uint8_t((a >> 1) + (r2[96 + i] >> 1));
                }
                ASSERT_EQ(row[64 + i], two) << y << " " << i;
                ASSERT_EQ(row[128 + i], 0);
                ASSERT_EQ(row[192 + i], KernelReference(sse ? 1 : 5, r2 + 4, ls, nullptr, i));
            }
        }
        EXPECT_EQ(m.target[16 * m.stride], 0xEE);  // nothing below the row
    }
}

TEST(CodecMovie, IgnoringHalfPelBitsCopies) {
    ProcessorWord w(kMovieAll);
    MovieRow m(16, 4);
    m.ctx.nFlags = VSL_MOTION_IGNORE_HALF_PEL;
    m.refs[0] = {m.ref1.data(), nullptr, 3, 0};
    ASSERT_EQ(vslPredictMacroblocks(&m.ctx), 0);
    for (int y = 0; y < 4; ++y)
        EXPECT_EQ(0,
                  std::memcmp(m.target.data() + y * m.stride, m.ref1.data() + y * m.refStride, 64));
}

// The strip prediction: truncating averages, copies and zeros, 16 pixels at a
// time, the last block narrower; also reached for widths that are not a
// multiple of 16 and for 3-byte pixels.
TEST(CodecMovie, StripPrediction) {
    for (uint32_t word : {0u, kMovieAll}) {
        for (int32_t bpp : {3, 4}) {
            ProcessorWord w(word);
            MovieRow m(40, 20, bpp);
            m.ctx.first = {0, uint32_t(bpp * 8), m.refStride};
            m.ctx.second = {0, uint32_t(bpp * 8), m.refStride};
            m.refs[0] = {m.ref1.data(), m.ref2.data() + 16, 0, 0};
            m.refs[1] = {nullptr, nullptr, 0, 0};
            m.refs[2] = {nullptr, m.ref2.data() + 200, 0, 0};
            ASSERT_EQ(vslPredictMacroblocks(&m.ctx), 0);
            for (int y = 0; y < 20; ++y) {
                const uint8_t* row = m.target.data() + y * m.stride;
                const uint8_t* r1 = m.ref1.data() + y * m.refStride;
                const uint8_t* r2 = m.ref2.data() + y * m.refStride;
                for (int x = 0; x < 40; ++x) {
                    for (int c = 0; c < 3; ++c) {
                        const int at = x * bpp + c;
                        uint8_t expect;
                        if (y >= 16)
                            expect = 0xEE;  // at most 16 rows
                        else if (x < 16)
                            expect = uint8_t((r1[at] + r2[16 + at]) >> 1);
                        else if (x < 32)
                            expect = 0;
                        else
                            expect = r2[200 + (x - 32) * bpp + c];
                        ASSERT_EQ(row[at], expect) << word << " " << bpp << " " << x << " " << y;
                    }
                }
            }
        }
    }
}

TEST(CodecMovie, ConvertsThePredictedRows) {
    ProcessorWord w(kMovieAll);
    MovieRow m(16, 2);
    m.refs[0] = {m.ref1.data(), nullptr, 0, 0};
    const uint8_t px[4] = {100, 10, uint8_t(-20), 9};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 16; ++x)
            std::memcpy(m.ref1.data() + y * m.refStride + 4 * x, px, 4);
    m.ctx.pOutput = m.out.data();
    m.ctx.nOutputStride = 64;
    ASSERT_EQ(vslPredictMacroblocks(&m.ctx), 0);
    EXPECT_EQ(m.out[0], 117);
    EXPECT_EQ(m.out[1], 112);
    EXPECT_EQ(m.out[2], 70);
    EXPECT_EQ(m.out[3], 9);
    EXPECT_EQ(m.out[64 + 60 + 2], 70);
}

TEST(CodecMovie, RefusesAContextWithoutTarget) {
    VSLMovieContext c{};
    EXPECT_EQ(vslPredictMacroblocks(&c), 3);
    EXPECT_EQ(vslPredictMacroblocks(nullptr), 3);
    PredictMacroblockRow(&c);  // nothing to do
}

}  // namespace

// The frame decoder's four-way average takes the vertical averages first:
// 255, 255 over 250, 240 gives avg(253, 248) = 251 where entry 3 gives 250.
TEST(CodecMovie, VerticalFirstFourWayAverage) {
    std::vector<uint8_t> src(2 * 128, 0);
    for (int p = 0; p < 17; ++p) {
        src[4 * p] = 255;
        src[128 + 4 * p] = 250;
    }
    for (int p = 1; p < 17; p += 2) {
        src[128 + 4 * p] = 240;
    }
    uint8_t out[64], outEntry3[64];
    vslMotionVerticalFirstKernels[0](src.data(), 128, out);
    vslMotionKernelTable[3](src.data(), 128, outEntry3);
    EXPECT_EQ(out[0], 251);
    EXPECT_EQ(outEntry3[0], 250);
    uint8_t dest[64];
    std::memset(dest, 1, sizeof(dest));
    EXPECT_EQ(vslMotionVerticalFirstKernels[1](src.data(), 128, dest), src.data() + 128);
    EXPECT_EQ(dest[0], 126);  // (251 + 1 + 1) >> 1
}

namespace {

// Puts the row kernels' form limit back to the default when a test ends.
struct MovieFormLimit {
    explicit MovieFormLimit(int32_t nForm) : nBest(vslSetMotionKernelFormForTesting(nForm)) {}
    ~MovieFormLimit() { vslSetMotionKernelFormForTesting(2); }
    int32_t nBest;
};

// A reference of 40 by 24 pixels: random, all 0, all 255, or 0 and 255 in a
// checker (the largest differences between neighbours).
std::vector<uint8_t> MovieFormReference(int kind, std::mt19937& rng, intptr_t stride) {
    std::vector<uint8_t> ref(size_t(stride) * 24);
    for (size_t i = 0; i < ref.size(); ++i) {
        switch (kind) {
            case 0:
                ref[i] = uint8_t(rng());
                break;
            case 1:
                ref[i] = 0;
                break;
            case 2:
                ref[i] = 255;
                break;
            default:
                ref[i] = ((i / 4 + i / size_t(stride)) & 1) ? 255 : 0;
                break;
        }
    }
    return ref;
}

}  // namespace

// Every row kernel, in the plain, SSE2 and AVX2 forms, on references of random
// and extreme samples, at every half-pel phase and at the reference's edges
// (first and last columns and rows a block may read), with and without the
// destination average: the same bits, and the plain one the kernel's
// definition.
TEST(CodecMovie, RowKernelFormsGiveTheSameBits) {
    std::mt19937 rng(72);
    const intptr_t stride = 40 * 4;
    std::vector<PFN_VSL_MOTION_KERNEL> kernels(vslMotionKernelTable, vslMotionKernelTable + 12);
    kernels.push_back(vslMotionVerticalFirstKernels[0]);
    kernels.push_back(vslMotionVerticalFirstKernels[1]);
    int32_t best = 1;
    {
        MovieFormLimit probe(2);
        best = probe.nBest;
    }
    for (int kind = 0; kind < 4; ++kind) {
        const std::vector<uint8_t> ref = MovieFormReference(kind, rng, stride);
        // Block origins: corners and edges (a block reads 17 by 17 pixels),
        // then random ones.
        std::vector<std::pair<int, int>> at = {{0, 0}, {23, 0}, {0, 7}, {23, 7}, {11, 3}};
        for (int n = 0; n < 8; ++n)
            at.emplace_back(int(rng() % 24), int(rng() % 8));
        for (auto [x, y] : at) {
            const uint8_t* s = ref.data() + y * stride + x * 4;
            for (size_t e = 0; e < kernels.size(); ++e) {
                uint8_t dest[3][16 * 64];
                uint8_t start[16 * 64];
                for (auto& v : start)
                    v = kind == 0 ? uint8_t(rng()) : (kind == 1 ? 255 : 0);
                for (int32_t form = 0; form <= best; ++form) {
                    MovieFormLimit limit(form);
                    std::memcpy(dest[form], start, sizeof(start));
                    const uint8_t* p = s;
                    for (int row = 0; row < 16; ++row) {
                        const uint8_t* next = kernels[e](p, stride, dest[form] + row * 64);
                        ASSERT_EQ(next, p + stride);
                        p = next;
                    }
                    ASSERT_EQ(0, std::memcmp(dest[form], dest[0], sizeof(start)))
                        << "kernel " << e << " form " << form << " at " << x << "," << y << " kind "
                        << kind;
                }
                if (e < 12) {
                    for (int row = 0; row < 16; ++row)
                        for (int i = 0; i < 64; ++i)
                            ASSERT_EQ(dest[0][row * 64 + i],
                                      KernelReference(int(e), s + row * stride, stride,
                                                      start + row * 64, i))
                                << e << " " << row << " " << i;
                }
            }
        }
    }
}

// The macroblock-row prediction from one or two references with every pair of
// half-pel codes gives the same bits in every form (the processor word with
// SSE2, and without it the MMX path with the plain kernels).
TEST(CodecMovie, PredictionFormsGiveTheSameBits) {
    int32_t best = 1;
    {
        MovieFormLimit probe(2);
        best = probe.nBest;
    }
    for (uint32_t word : {kMovieMmx, kMovieAll}) {
        ProcessorWord w(word);
        for (uint32_t h1 = 0; h1 < 4; ++h1) {
            for (uint32_t h2 = 0; h2 < 4; ++h2) {
                std::vector<uint8_t> first;
                for (int32_t form = 0; form <= best; ++form) {
                    MovieFormLimit limit(form);
                    MovieRow m(48, 16);
                    m.refs[0] = {m.ref1.data() + 4, m.ref2.data() + 8, h1, h2};
                    m.refs[1] = {m.ref1.data() + 64, nullptr, h1, 0};
                    m.refs[2] = {nullptr, m.ref2.data() + 132, 0, h2};
                    ASSERT_EQ(vslPredictMacroblocks(&m.ctx), 0);
                    if (form == 0)
                        first = m.target;
                    ASSERT_EQ(m.target, first) << word << " " << h1 << " " << h2 << " " << form;
                }
            }
        }
    }
}

// The block kernel gives, in every form, the bits of its row kernel called row
// by row (destination rows apart by a stride other than 64, a few row
// counts), also with each pixel's fourth byte set, returns the source
// advanced by its rows, and leaves the destination alone for an unknown
// kernel number or no rows.
TEST(CodecMovie, BlockKernelGivesTheRowKernelsBits) {
    std::mt19937 rng(1672);
    const intptr_t stride = 40 * 4, destStride = 80;
    std::vector<PFN_VSL_MOTION_KERNEL> kernels(vslMotionKernelTable, vslMotionKernelTable + 12);
    kernels.push_back(vslMotionVerticalFirstKernels[0]);
    kernels.push_back(vslMotionVerticalFirstKernels[1]);
    int32_t best = 1;
    {
        MovieFormLimit probe(2);
        best = probe.nBest;
    }
    for (int kind = 0; kind < 4; ++kind) {
        const std::vector<uint8_t> ref = MovieFormReference(kind, rng, stride);
        for (auto [x, y] : {std::pair<int, int>{0, 0}, {23, 7}, {5, 2}}) {
            const uint8_t* s = ref.data() + y * stride + x * 4;
            for (int32_t nRows : {1, 7, 16}) {
                for (uint32_t e = 0; e < kernels.size(); ++e) {
                    std::vector<uint8_t> start(16 * destStride);
                    for (auto& v : start)
                        v = uint8_t(rng());
                    for (int32_t form = 0; form <= best; ++form) {
                        MovieFormLimit limit(form);
                        std::vector<uint8_t> rows = start, block = start;
                        const uint8_t* p = s;
                        for (int32_t row = 0; row < nRows; ++row)
                            p = kernels[e](p, stride, rows.data() + row * destStride);
                        ASSERT_EQ(vslMotionBlock(s, stride, block.data(), destStride, nRows, e), p);
                        ASSERT_EQ(block, rows) << "kernel " << e << " form " << form << " rows "
                                               << nRows << " at " << x << "," << y;
                        // Opaque: the same rows with each written pixel's
                        // fourth byte 255.
                        std::vector<uint8_t> opaque = start;
                        ASSERT_EQ(vslMotionBlock(s, stride, opaque.data(), destStride, nRows,
                                                 e | VSL_MOTION_BLOCK_OPAQUE),
                                  p);
                        for (int32_t row = 0; row < nRows; ++row)
                            for (int i = 3; i < 64; i += 4)
                                rows[row * destStride + i] = 255;
                        ASSERT_EQ(opaque, rows) << "opaque kernel " << e << " form " << form;
                    }
                }
            }
        }
    }
    std::vector<uint8_t> dest(16 * 64, 0x3C);
    EXPECT_EQ(vslMotionBlock(dest.data(), 64, dest.data(), 64, 16, 14), dest.data());
    EXPECT_EQ(vslMotionBlock(dest.data(), 64, dest.data(), 64, 16, 14 | VSL_MOTION_BLOCK_OPAQUE),
              dest.data());
    EXPECT_EQ(vslMotionBlock(dest.data(), 64, dest.data(), 64, 0, 1), dest.data());
    EXPECT_TRUE(std::all_of(dest.begin(), dest.end(), [](uint8_t b) { return b == 0x3C; }));
}
