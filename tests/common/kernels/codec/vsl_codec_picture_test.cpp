// Picture kernels of the older decoder: lossless restoration, dequantising,
// the inverse transforms, block stores, packing, interleaving and the colour
// conversion, against straightforward references.
#include "common/kernels/codec/vsl_codec_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "common/kernels/vsl_processor.h"
#include "common/kernels/vsl_transform.h"
#include "support/processor_word.h"

namespace {

using QgxTest::ProcessorWord;

// The tests install a processor word through ProcessorWord and call the kernels under it: 0 for
// the plain forms, kMmx for the integer ones and kAll for the forms up to SSE2. Kernel results are
// checked either against a reference written out in the test or against another form run on a copy
// of the same input. The kernels work in place, so inputs are copied before the first call.
constexpr uint32_t kMmx = VSL_PROCESSOR_MMX;
constexpr uint32_t kAll = VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2;

// A lossless context of W by W blocks over its own buffers.
struct Lossless {
    // The context holds raw pointers into the vectors, so block, carry and the orders must keep
    // their size once the constructor has run, and a copy of this struct would still point at the
    // original's buffers. Samples start empty; a test that fills them sets pSamples after the
    // resize.
    explicit Lossless(uint32_t w, uint32_t planes = 3)
        : block(planes * w * w), carry(planes * w), carryRows(planes * w) {
        ctx.nBlockWidth = w;
        ctx.nPlaneSize = w * w;
        ctx.nPlanes = planes;
        ctx.pBlock = block.data();
        ctx.pCarryColumn = carry.data();
        for (auto& o : orders)
            o.resize(planes * w * w);
        for (int t = 0; t < 4; ++t)
            ctx.pScanOrders[t] = orders[t].data();
    }
    // Value-initialised, so a test that gives no samples has a count of 0 and a null sample
    // pointer, and its restoration scatters nothing.
    VSLBlockContext ctx{};
    // The carry column has one byte for each row of each plane, planes * w in all, and holds the
    // value to the left of that row. The carry rows have one byte for each column of each plane
    // and hold the value above it.
    std::vector<uint8_t> block, carry, carryRows, samples;
    // Each order maps a sample's index to its byte position in the block, counted across the
    // planes one after another. Bits 4 and 5 of the flags choose which of the four is used.
    std::vector<uint32_t> orders[4];
};

TEST(CodecPicture, RestoreBlockScattersAndRecordsTheCarry) {
    Lossless l(8);
    // Table 2 is the reversal.
    const uint32_t n = 3 * 64;
    // Sample 0 goes to byte 191 and sample 191 to byte 0, so a copy that ignored the table or took
    // another one, which holds only zeros here, would show at once.
    for (uint32_t i = 0; i < n; ++i)
        l.orders[2][i] = n - 1 - i;
    l.samples.resize(n);
    for (uint32_t i = 0; i < n; ++i)
        l.samples[i] = uint8_t(i);
    l.ctx.nSampleCount = n;
    l.ctx.pSamples = l.samples.data();
    // The flags 2 << 4 select table 2 and leave the low four bits, the plane operation, at 0. The
    // 24 rows are 8 for each of 3 planes. The carry rows may be null because the column step is
    // not asked for.
    ASSERT_EQ(vslRestoreBlock(&l.ctx, 2 << 4, 24, nullptr), 0);
    for (uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(l.block[n - 1 - i], uint8_t(i));
    // The last byte of each row is recorded even though no row differences were requested. Row 0
    // ends at byte 7, which holds sample 184.
    for (uint32_t r = 0; r < 24; ++r)
        EXPECT_EQ(l.carry[r], l.block[r * 8 + 7]);
}

TEST(CodecPicture, ColorPlaneOperations) {
    const struct {
        // The upper two bits of the code give the source plane plus one, and the lower two say
        // which of the other two planes it is added to. Code 11 is 2 and 3: plane 1, holding 2, is
        // added to planes 0 and 2, so 1, 2, 4 becomes 3, 2, 6. Codes 4, 8 and 12 name a source but
        // no target and change nothing.
        uint32_t code;
        std::array<uint8_t, 3> result;  // planes filled with 1, 2, 4
    } cases[] = {
        {0, {1, 2, 4}},  {4, {1, 2, 4}},  {5, {1, 3, 4}},  {6, {1, 2, 5}},  {7, {1, 3, 5}},
        {8, {1, 2, 4}},  {9, {3, 2, 4}},  {10, {1, 2, 6}}, {11, {3, 2, 6}}, {12, {1, 2, 4}},
        {13, {5, 2, 4}}, {14, {1, 6, 4}}, {15, {5, 6, 4}},
    };
    for (const auto& c : cases) {
        Lossless l(8);
        // The planes hold 1, 2 and 4, one bit each, so a result tells which planes were summed: 5
        // can only be 1 + 4.
        for (int p = 0; p < 3; ++p)
            std::memset(l.block.data() + p * 64, 1 << p, 64);
        ASSERT_EQ(vslRestoreBlock(&l.ctx, c.code, 0, nullptr), 0);
        for (int p = 0; p < 3; ++p) {
            // The first and the last byte of each plane are compared, which shows that the
            // operation covers the plane from end to end.
            EXPECT_EQ(l.block[p * 64], c.result[p]) << c.code;
            EXPECT_EQ(l.block[p * 64 + 63], c.result[p]) << c.code;
        }
    }
    // Modulo 256.
    Lossless l(16);
    std::memset(l.block.data(), 200, 256);
    std::memset(l.block.data() + 256, 100, 256);
    // The operation is called straight from its table, without the restoration around it. Entry 5
    // adds plane 0 to plane 1, and 200 + 100 = 300 leaves 44 in a byte.
    vslColorPlaneOperation[5](&l.ctx);
    EXPECT_EQ(l.block[256], 44);
}

TEST(CodecPicture, DifferentialRowsAndColumns) {
    Lossless l(8);
    const uint8_t row[8] = {1, 1, 1, 0, 0, 0, 0, 0};
    std::memcpy(l.block.data(), row, 8);
    // The running sum of the row starts from its carry: 5 + 1 = 6, then 7 and 8, and the zeros
    // after that repeat 8. The last value replaces the carry, ready for the block to the right.
    l.carry[0] = 5;
    // Only one row is processed, so the carry bytes of the other 23 are not touched.
    ASSERT_EQ(vslRestoreBlock(&l.ctx, VSL_RESTORE_DIFFERENTIAL_ROWS, 1, nullptr), 0);
    EXPECT_EQ(std::vector<uint8_t>(l.block.begin(), l.block.begin() + 8),
              (std::vector<uint8_t>{6, 7, 8, 8, 8, 8, 8, 8}));
    EXPECT_EQ(l.carry[0], 8);

    // Columns: every row adds the one above, the first the carry row.
    Lossless c(8, 3);
    for (int i = 0; i < 3 * 64; ++i)
        c.block[i] = 1;
    // Each plane gets its own carry row, 10 * p + x, so a plane that used its neighbour's carry
    // would be off by 10.
    for (int p = 0; p < 3; ++p)
        for (int x = 0; x < 8; ++x)
            c.carryRows[p * 8 + x] = uint8_t(10 * p + x);
    // Every difference is 1, so row y of plane p holds 10 * p + x + y + 1. With a row count of 0
    // the row step and the carry column are left out, while the column step still covers the whole
    // block.
    ASSERT_EQ(vslRestoreBlock(&c.ctx, VSL_RESTORE_DIFFERENTIAL_COLUMNS, 0, c.carryRows.data()), 0);
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                ASSERT_EQ(c.block[p * 64 + y * 8 + x], uint8_t(10 * p + x + y + 1));
    // The bottom row, y = 7, becomes the new carry row: x + 7 + 1 for plane 0.
    for (int x = 0; x < 8; ++x)
        EXPECT_EQ(c.carryRows[x], uint8_t(x + 8));
}

// The whole restoration written out directly.
void RestoreReference(Lossless& l, uint32_t flags, uint32_t rows, std::vector<uint8_t>& carryRows) {
    // The four stages run in a fixed order: scatter, plane operation, rows, columns. Each works on
    // the bytes the one before has left, and the carry column is taken before the column step, so
    // swapping two stages gives other results.
    const uint32_t W = l.ctx.nBlockWidth, P = W * W;
    // Samples are stored in ascending order, so where an order names a position twice the later
    // sample stays, and a position it never names keeps its old byte.
    for (uint32_t i = 0; i < l.ctx.nSampleCount; ++i)
        l.block[l.orders[(flags >> 4) & 3][i]] = l.samples[i];
    const uint32_t code = flags & 15;
    const int src = code >> 2, mask = code & 3;
    // With fewer than three planes the operation is skipped whatever the code says.
    if (src > 0 && mask > 0 && l.ctx.nPlanes >= 3) {
        // For each source plane, the two planes the mask bits refer to, lower one first. With
        // source plane 1, bit 0 means plane 0 and bit 1 means plane 2.
        const int others[3][2] = {{1, 2}, {0, 2}, {0, 1}};
        for (int k = 0; k < 2; ++k)
            if (mask & (1 << k))
                for (uint32_t i = 0; i < P; ++i)
                    l.block[others[src - 1][k] * P + i] += l.block[(src - 1) * P + i];
    }
    // Rows are counted through all planes, row r starting at r * W, and the count may stop short
    // of the last plane's end. Rows past it keep their differences and their carry.
    for (uint32_t r = 0; r < rows; ++r) {
        if (flags & 0x40) {
            uint8_t s = l.carry[r];
            for (uint32_t x = 0; x < W; ++x)
                l.block[r * W + x] = s = uint8_t(s + l.block[r * W + x]);
        }
        // Taken with or without the row step, so the carry column is up to date when the next
        // block does ask for it.
        l.carry[r] = l.block[r * W + W - 1];
    }
    if (flags & 0x80) {
        // Rows go from the top down because each adds the finished row above it, not the
        // differences that row held before.
        for (uint32_t p = 0; p < l.ctx.nPlanes; ++p)
            for (uint32_t y = 0; y < W; ++y)
                for (uint32_t x = 0; x < W; ++x) {
                    uint8_t& v = l.block[p * P + y * W + x];
                    v = uint8_t(v +
                                (y == 0 ? carryRows[p * W + x] : l.block[p * P + (y - 1) * W + x]));
                }
        // The last rows are copied only after the sums are complete. Until then row 0 of each
        // plane still needs the old carry.
        for (uint32_t p = 0; p < l.ctx.nPlanes; ++p)
            std::memcpy(&carryRows[p * W], &l.block[p * P + (W - 1) * W], W);
    }
}

TEST(CodecPicture, RestoreBlockAgreesWithAReferenceOnRandomBlocks) {
    std::mt19937 rng(21);
    // The widths run from a single sample up to 256, the largest one the kernel takes.
    for (uint32_t w : {1u, 2u, 4u, 8u, 16u, 32u, 256u}) {
        for (uint32_t planes : {1u, 3u, 4u}) {
            // The flag byte is sampled, not exhausted: steps of 7 give 37 values, and steps of 37
            // give 7 for the large blocks. Both steps are odd, so the plane code in the low four
            // bits changes from one value to the next.
            for (uint32_t flags = 0; flags < 256; flags += w >= 32 ? 37 : 7) {
                Lossless a(w, planes), b(w, planes);
                const uint32_t total = planes * w * w;
                // Up to 39 samples are left out, and at least one stays because the remainder is
                // below the total. For one plane of width 1 the total is 1 and the count is 1.
                const uint32_t n = total - rng() % std::min(40u, total);
                a.samples.resize(n);
                for (auto& s : a.samples)
                    s = uint8_t(rng());
                // The orders are random positions, not permutations, so some are named twice and
                // others never. That makes both the order of the stores and the block's earlier
                // contents part of the result.
                for (int t = 0; t < 4; ++t)
                    for (uint32_t i = 0; i < total; ++i)
                        a.orders[t][i] = rng() % total;
                for (uint32_t i = 0; i < total; ++i)
                    a.block[i] = uint8_t(rng());
                for (auto& c : a.carry)
                    c = uint8_t(rng());
                for (auto& c : a.carryRows)
                    c = uint8_t(rng());
                // The second context receives the same samples, orders, block and carries. The
                // vectors keep their sizes in these assignments, and the sample pointers are set
                // afterwards because those buffers were resized.
                b.samples = a.samples;
                for (int t = 0; t < 4; ++t)
                    b.orders[t] = a.orders[t];
                b.block = a.block;
                b.carry = a.carry;
                b.carryRows = a.carryRows;
                a.ctx.nSampleCount = b.ctx.nSampleCount = n;
                a.ctx.pSamples = a.samples.data();
                b.ctx.pSamples = b.samples.data();
                // Up to two rows are left out. The + 1 lets the count reach 0 for the smallest
                // case: with one plane of width 1 the remainder is taken by 2, so the result is 1
                // or 0.
                const uint32_t rows = planes * w - rng() % std::min(3u, planes * w + 1);
                ASSERT_EQ(vslRestoreBlock(&a.ctx, flags, rows, a.carryRows.data()), 0);
                RestoreReference(b, flags, rows, b.carryRows);
                // The block, the carry column and the carry rows must all agree, since the next
                // block continues from both carries.
                ASSERT_EQ(a.block, b.block) << flags;
                ASSERT_EQ(a.carry, b.carry);
                ASSERT_EQ(a.carryRows, b.carryRows);
            }
        }
    }
}

TEST(CodecPicture, RestoreBlockRefusesMalformedSizes) {
    Lossless l(8);
    l.samples.resize(200);
    l.ctx.pSamples = l.samples.data();
    // A marker other than the samples' value of 0, so an early store to byte 0 would be noticed.
    const uint8_t before = l.block[0] = 77;
    // Each case spoils one aspect of a context that is otherwise valid. The lambdas capture
    // nothing, which lets them convert to plain function pointers.
    struct Case {
        const char* what;
        void (*spoil)(VSLBlockContext&);
        uint32_t rows;
    } cases[] = {
        {"width", [](VSLBlockContext& c) { c.nBlockWidth = 12; }, 0},
        {"width above 256",
         [](VSLBlockContext& c) {
             // The plane size is changed to match, so the width alone is at fault. The buffers
             // remain those of an 8 by 8 block, and the refusal has to come before they are
             // touched.
             c.nBlockWidth = 512;
             c.nPlaneSize = 512 * 512;
         },
         0},
        {"width 0",
         [](VSLBlockContext& c) {
             // Width and plane size agree here too, 0 * 0 = 0, so a check of their relation alone
             // would let it pass.
             c.nBlockWidth = 0;
             c.nPlaneSize = 0;
         },
         0},
        {"plane size", [](VSLBlockContext& c) { c.nPlaneSize = 65; }, 0},
        {"samples", [](VSLBlockContext& c) { c.nSampleCount = 3 * 64 + 1; }, 0},
        {"order",
         [](VSLBlockContext& c) {
             // Position 192 is one past the 192 bytes of the block, and it belongs to the second
             // sample. The first sample's position, 0, is valid, so the unchanged marker proves
             // that the whole order is checked before the first store.
             c.nSampleCount = 2;
             const_cast<uint32_t*>(c.pScanOrders[0])[1] = 3 * 64;
         },
         0},
        {"rows", [](VSLBlockContext&) {}, 25},
        {"planes", [](VSLBlockContext& c) { c.nPlanes = 5; }, 0},
    };
    for (const Case& c : cases) {
        Lossless fresh(8);
        fresh.samples.resize(200);
        fresh.ctx.pSamples = fresh.samples.data();
        fresh.block[0] = before;
        c.spoil(fresh.ctx);
        // Result 3 means refused. The flags 0x40 ask for the row step, so a row count of 25
        // against the 24 present would matter.
        EXPECT_EQ(vslRestoreBlock(&fresh.ctx, 0x40, c.rows, nullptr), 3) << c.what;
        EXPECT_EQ(fresh.block[0], before) << c.what;
    }
    // The column step needs carry rows, and a null pointer is refused when it is asked for.
    // Without that flag null is accepted, as the earlier tests show.
    EXPECT_EQ(vslRestoreBlock(&l.ctx, VSL_RESTORE_DIFFERENTIAL_COLUMNS, 0, nullptr), 3);
    EXPECT_EQ(vslRestoreBlock(nullptr, 0, 0, nullptr), 3);
}

TEST(CodecPicture, Packing) {
    // The first eight values lie on both sides of each limit. Signed packing clamps to -128..127,
    // so -200 becomes 0x80 and 300 becomes 0x7F; unsigned packing clamps to 0..255, so -1 becomes
    // 0 and 256 becomes 255.
    int16_t v[64] = {-200, -128, 127, 300, -1, 256, 0, 5};
    uint8_t s[64], u[64];
    vslPackSigned(v, s);
    vslPackUnsigned(v, u);
    EXPECT_EQ(std::vector<uint8_t>(s, s + 8),
              (std::vector<uint8_t>{0x80, 0x80, 0x7F, 0x7F, 0xFF, 0x7F, 0, 5}));
    EXPECT_EQ(std::vector<uint8_t>(u, u + 8), (std::vector<uint8_t>{0, 0, 127, 255, 0, 255, 0, 5}));
}

class CodecPictureSets : public testing::TestWithParam<uint32_t> {
protected:
    // The member takes the parameter as processor word before the body runs, so the cosine tables
    // are built under that word and are ready for the test's first transform.
    CodecPictureSets() : m_word(GetParam()) { vslBuildCosineTables(); }
    // True for kMmx and for kAll. The tests use it to choose the expected rounding and overflow,
    // which differ between the integer and the plain forms.
    bool Mmx() const { return GetParam() & kMmx; }
    ProcessorWord m_word;
};

TEST_P(CodecPictureSets, InverseDCTOfTheDCAloneIsFlat) {
    // With only the first coefficient set, each output is 64 / 4 = 16. The transform gives that
    // coefficient no extra weight of 1 / sqrt(2); with it in both directions the value would be 8.
    int16_t b[64] = {64};
    vslInverseDCT8x8(b, 0);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(b[i], 16) << i;
}

// 1/4 of the separable inverse transform in double precision.
void IdctReference(const int16_t* in, double* out, int limit) {
    const double pi = std::acos(-1.0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            // A limit of 4 keeps the sixteen coefficients of the lowest frequencies and ignores
            // the others, whatever they hold. Rows of the input are vertical frequencies and
            // columns are horizontal ones.
            for (int v = 0; v < limit; ++v)
                for (int u = 0; u < limit; ++u)
                    s += in[v * 8 + u] * std::cos((2 * x + 1) * u * pi / 16) *
                         std::cos((2 * y + 1) * v * pi / 16);
            out[y * 8 + x] = s / 4;
        }
}

TEST_P(CodecPictureSets, InverseDCTAgreesWithADoublePrecisionReference) {
    std::mt19937 rng(5);
    for (int t = 0; t < 40; ++t) {
        for (uint32_t flags : {0u, uint32_t(VSL_CODEC_LOW_FREQUENCY)}) {
            int16_t b[64];
            // Values from -512 to 511 keep the result in range: 64 * 512 / 4 = 8192 at most, so no
            // saturation hides a difference.
            for (auto& v : b)
                v = int16_t(int(rng() % 1024) - 512);
            double ref[64];
            // The reference reads the block before the kernel overwrites it, and its limit follows
            // the flag: 4 for the low-frequency form, 8 otherwise.
            IdctReference(b, ref, flags ? 4 : 8);
            vslInverseDCT8x8(b, flags);
            // The floating-point form rounds to nearest; the integer form
            // truncates in both stages.
            for (int i = 0; i < 64; ++i)
                ASSERT_NEAR(b[i], ref[i], Mmx() ? 3.0 : 0.51) << i;
        }
    }
}

TEST_P(CodecPictureSets, InverseDCTSaturatesLargeCoefficients) {
    int16_t b[64];
    // The cosines at the top-left sum to about 5.6 in each direction, so the exact output there
    // would be about 7.8 times 32767 and has to be clamped, not wrapped.
    for (auto& v : b)
        v = 32767;
    vslInverseDCT8x8(b, 0);
    // The DC row and column dominate: the top-left output is the largest.
    EXPECT_EQ(b[0], 32767);
}

TEST_P(CodecPictureSets, LappedStageUpdatesTheStoragesAndTransforms) {
    int16_t x[64] = {64}, left[64] = {}, upper[64] = {};
    // The block, the left storage and the upper storage are all updated in place. Both storages
    // start at zero, so everything found in them afterwards comes from the single coefficient.
    vslInverseLOT8x8(x, left, upper);
    // The coefficient reaches the storages four times as large, 4 * 64 = 256. The upper storage
    // gets it with the same sign in rows 0 and 1, the left one with opposite signs.
    EXPECT_EQ(upper[0], 256);
    EXPECT_EQ(upper[8], 256);
    EXPECT_EQ(left[0], 256);
    EXPECT_EQ(left[1], 256);
    EXPECT_EQ(left[8], -256);
    EXPECT_EQ(left[9], -256);
    // The block before the transform: 128, -128 / -128, 128 in the top-left
    // corner; the transform with 1/32 of it.
    int16_t corner[64] = {128, -128, 0, 0, 0, 0, 0, 0, -128, 128};
    double ref[64];
    IdctReference(corner, ref, 8);
    // The reference already divides by 4, and a further 8 gives the 1/32. The tolerance of 1.5
    // covers the rounding of the different forms.
    for (int i = 0; i < 64; ++i)
        EXPECT_NEAR(x[i], ref[i] / 8, 1.5) << i;
    // Zero in, zero storage: zero out.
    int16_t z[64] = {}, l2[64] = {}, u2[64] = {};
    vslInverseLOT8x8(z, l2, u2);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(z[i], 0);
}

TEST(CodecPicture, LappedStageFormsAgreeWithinTheirRounding) {
    // This test does not use the fixture, so it has to build the cosine tables itself before the
    // first transform.
    vslBuildCosineTables();
    std::mt19937 rng(8);
    for (int t = 0; t < 30; ++t) {
        int16_t x[64], l[64], u[64];
        for (int i = 0; i < 64; ++i) {
            x[i] = int16_t(int(rng() % 512) - 256);
            l[i] = int16_t(int(rng() % 512) - 256);
            u[i] = int16_t(int(rng() % 512) - 256);
        }
        int16_t x2[64], l2[64], u2[64];
        // All three arrays are copied before either call, because each call overwrites its own
        // set.
        std::memcpy(x2, x, sizeof(x));
        std::memcpy(l2, l, sizeof(l));
        std::memcpy(u2, u, sizeof(u));
        {
            // Each word lives in a block of its own, so the first is gone before the second is
            // installed.
            ProcessorWord plain(0);
            vslInverseLOT8x8(x, l, u);
        }
        {
            ProcessorWord mmx(kAll);
            vslInverseLOT8x8(x2, l2, u2);
        }
        // The storages are compared as well as the block. An error there would only reach the
        // picture through the neighbouring blocks.
        for (int i = 0; i < 64; ++i) {
            EXPECT_NEAR(x[i], x2[i], 3) << i;
            EXPECT_NEAR(l[i], l2[i], 3) << i;
            EXPECT_NEAR(u[i], u2[i], 3) << i;
        }
    }
}

// A lossy context of B blocks.
// The movie frames' zigzag order.
constexpr uint8_t kZigzagOrder[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The context's block pointers refer to coeffs, so that vector must keep its size and a copied
// object would still write to the original. Block b starts at coefficient b * 64, one block after
// another, unless a test changes the pointers.
struct Lossy {
    Lossy(uint32_t sampling, uint32_t blocks) : coeffs(blocks * 64) {
        ctx.nSampling = sampling;
        ctx.nBlocksPerMacroblock = blocks;
        // The layouts of 10 and 16 blocks end with four alpha blocks, which makes a fourth plane.
        // The others get 3, so a test of grey blocks sets the plane count itself.
        ctx.nPlanes = (blocks == 10 || blocks == 16) ? 4 : 3;
        for (uint32_t b = 0; b < blocks; ++b)
            ctx.pBlocks[b] = coeffs.data() + b * 64;
        // The order is reversed, coefficient k going to 63 - k, so a kernel that ignored it would
        // put nothing in its proper place.
        for (int k = 0; k < 64; ++k)
            ctx.zigzag[k] = uint8_t(63 - k);
        // The two tables differ in each entry, k against 2 * k + 1, so taking the wrong one for a
        // block gives a wrong product at any non-zero coefficient.
        for (int k = 0; k < 64; ++k) {
            ctx.quantTables[0][k] = uint8_t(k);
            ctx.quantTables[1][k] = uint8_t(2 * k + 1);
        }
    }
    VSLBlockContext ctx{};
    std::vector<int16_t> coeffs;
};

uint16_t ExpandReference(uint8_t t, int32_t q) {
    // The value is (t + 1) * 2^(q / 2) in steps of half a power, held 8 times too large; the
    // dequantiser's shift by 3 removes that factor. For t = 9 and q = 1 it is 10 * 8 = 80, then 80
    // + 40 = 120. The shift of q rounds down, so q = -3 gives h = -2 and counts as odd.
    const int32_t h = q >> 1, e = h + 3;
    int64_t v = int64_t(t) + 1;
    if (e >= 0)
        v *= int64_t(1) << e;
    // An odd scale multiplies by 1.5 as the step between two powers of two. The half is added
    // before the right shift below, which would otherwise drop bits it needs.
    if (q & 1)
        v += v >> 1;
    if (e < 0)
        v >>= -e;
    // Only the low 16 bits are kept, as in the tables of the context.
    return uint16_t(v);
}

TEST_P(CodecPictureSets, DequantizeMacroblock) {
    const struct {
        uint32_t sampling, blocks;
    } layouts[] = {{VSL_SAMPLING_HALF_COLOR, 6},
                   {VSL_SAMPLING_HALF_COLOR, 10},
                   {VSL_SAMPLING_FULL_COLOR, 12},
                   {VSL_SAMPLING_FULL_COLOR, 16}};
    std::mt19937 rng(4);
    for (const auto& lay : layouts) {
        // The scales cover even and odd, positive and negative. The colour scale is one higher, so
        // each call expands one table with an even and one with an odd scale, and using the wrong
        // one shows.
        for (int32_t q0 : {0, 1, 4, -8, -3}) {
            for (uint32_t dcPrediction : {0u, 1u}) {
                Lossy l(lay.sampling, lay.blocks);
                l.ctx.nDCPrediction = dcPrediction;
                const int32_t q1 = q0 + 1;
                std::vector<int8_t> in(64 * lay.blocks);
                for (auto& v : in)
                    v = int8_t(int(rng() % 32) - 16);
                ASSERT_EQ(vslDequantizeMacroblock(&l.ctx, in.data(), q0, q1), 0);
                // The call leaves the expanded tables in the context. They are checked first
                // because the expected products below are built from them.
                for (int k = 0; k < 64; ++k) {
                    ASSERT_EQ(l.ctx.expandedTables[0][k], ExpandReference(uint8_t(k), q0));
                    ASSERT_EQ(l.ctx.expandedTables[1][k], ExpandReference(uint8_t(2 * k + 1), q1));
                }
                const bool full = lay.sampling == VSL_SAMPLING_FULL_COLOR;
                for (uint32_t b = 0; b < lay.blocks; ++b) {
                    // At half resolution blocks 4 and 5 are colour; at full resolution blocks 4 to
                    // 11 are. The alpha blocks after them use table 0, as luma does.
                    const bool color = full ? (b >= 4 && b < 12) : (b >= 4 && b < 6);
                    // Groups of four: luma, full-resolution colour, alpha.
                    const bool inGroup = !color || full;
                    // The block whose DC value predicts the others of its group. At full
                    // resolution it is the multiple of four below, 8 for block 9; at half
                    // resolution the alpha blocks 6 to 9 use 6, and each colour block stands
                    // alone.
                    const uint32_t groupFirst =
                        b < 4 ? 0 : (full ? (b / 4) * 4 : (b >= 6 ? 6 + ((b - 6) / 4) * 4 : b));
                    for (int k = 0; k < 64; ++k) {
                        // The input is ordered by coefficient, then by block, so its first bytes
                        // are the DC values of all blocks. Coefficient 2 of block 1 in a six-block
                        // layout is byte 13.
                        int32_t s = in[size_t(k) * lay.blocks + b];
                        // The first DC value of the group, as read from the input, is added to the
                        // other three, and the sum stays in 8 bits. With 10 in the first block and
                        // -3 in the second, the second uses 7.
                        if (k == 0 && dcPrediction && inGroup && b != groupFirst)
                            s = int8_t(uint8_t(s + in[groupFirst]));
                        const int32_t prod = s * l.ctx.expandedTables[color ? 1 : 0][k];
                        // The integer form keeps the low 16 bits of the product and then shifts,
                        // while the plain form shifts the full product and clamps. A coefficient
                        // of 10 times a table value of 6144 is 61440: the first gives -4096 >> 3 =
                        // -512, the second 7680.
                        const int32_t v = Mmx() ? (int16_t(uint16_t(uint32_t(prod))) >> 3)
                                                : std::clamp(prod >> 3, -32768, 32767);
                        ASSERT_EQ(l.coeffs[b * 64 + (63 - k)], v)
                            << lay.blocks << " " << q0 << " " << b << " " << k;
                    }
                }
            }
        }
    }
}

TEST(CodecPicture, DequantizeRefusesMalformedLayouts) {
    // The input is large enough for 16 blocks, so in each case only the spoiled part of the
    // context is a reason to refuse.
    std::vector<int8_t> in(16 * 64);
    Lossy bad(VSL_SAMPLING_HALF_COLOR, 12);
    EXPECT_EQ(vslDequantizeMacroblock(&bad.ctx, in.data(), 0, 0), 3);
    Lossy other(0x40202, 6);
    EXPECT_EQ(vslDequantizeMacroblock(&other.ctx, in.data(), 0, 0), 3);
    Lossy zig(VSL_SAMPLING_HALF_COLOR, 6);
    // An index of 64 is one past the block, so a store through it would land in the next block.
    zig.ctx.zigzag[5] = 64;
    EXPECT_EQ(vslDequantizeMacroblock(&zig.ctx, in.data(), 0, 0), 3);
    Lossy missing(VSL_SAMPLING_HALF_COLOR, 6);
    missing.ctx.pBlocks[5] = nullptr;
    EXPECT_EQ(vslDequantizeMacroblock(&missing.ctx, in.data(), 0, 0), 3);
    // The transforms walk the same block pointers and refuse the missing block as well.
    EXPECT_EQ(vslInverseDCTBlocks(&missing.ctx), 3);
    EXPECT_EQ(vslInverseLOTMacroblock(&missing.ctx, nullptr), 3);
}

TEST_P(CodecPictureSets, TransformsOverAMacroblock) {
    Lossy l(VSL_SAMPLING_HALF_COLOR, 6);
    // Each block gets a DC value of its own, so a block transformed twice or left out shows. Its
    // flat result is a quarter, 16 * (b + 1), checked at row 3, column 3.
    for (uint32_t b = 0; b < 6; ++b)
        l.coeffs[b * 64] = int16_t(64 * (b + 1));
    ASSERT_EQ(vslInverseDCTBlocks(&l.ctx), 0);
    for (uint32_t b = 0; b < 6; ++b)
        EXPECT_EQ(l.coeffs[b * 64 + 27], 16 * int(b + 1));
    // The lapped stage walks the planes' storages: luma 2 by 2, one block of
    // each colour; every storage it uses is written.
    std::vector<int16_t> left(4 * 64, 0), upper(4 * 64, 0);
    Lossy m(VSL_SAMPLING_HALF_COLOR, 6);
    for (uint32_t b = 0; b < 6; ++b)
        m.coeffs[b * 64] = 64;
    // The left storages are passed through the context and the upper ones as an argument. The four
    // luma blocks share two of each, and the two colour blocks add one each, which makes the four
    // checked below.
    m.ctx.pLeftStorage = left.data();
    ASSERT_EQ(vslInverseLOTMacroblock(&m.ctx, upper.data()), 0);
    for (int s = 0; s < 4; ++s) {
        EXPECT_NE(left[s * 64], 0) << s;
        EXPECT_NE(upper[s * 64], 0) << s;
    }
}

TEST(CodecPicture, BlockStores) {
    uint8_t src[64];
    // The bytes run from 1 to 64, none of them 0, so a stored byte differs from the cleared image.
    for (int i = 0; i < 64; ++i)
        src[i] = uint8_t(i + 1);
    // Bytes, pixel step 2, line step 40, block (1, 1).
    for (int member : {0, 1}) {
        std::vector<uint8_t> img(40 * 17 + 40, 0);
        // Block (1, 1) starts 8 lines down and 8 pixels across: 8 * 40 + 8 * 2 = 336.
        vslStoreBlock8x8[member](src, img.data(), 1, 1, 2, 40);
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j)
                ASSERT_EQ(img[8 * 40 + 16 + i * 40 + j * 2], src[i * 8 + j]);
        // With a pixel step of 2 the odd bytes belong to another component and must stay as they
        // were.
        EXPECT_EQ(img[8 * 40 + 16 + 1], 0);
    }
    // 4-byte groups: bytes 0-3 at the row's position, 4-7 four pixel steps on.
    for (int member : {2, 3}) {
        std::vector<uint8_t> img(64 * 8 + 64, 0);
        // Four bytes are stored side by side, so the second group of a row starts at 4 * 4 = 16
        // bytes.
        vslStoreBlock8x8[member](src, img.data(), 0, 0, 4, 64);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(0, std::memcmp(&img[i * 64], src + i * 8, 4));
            EXPECT_EQ(0, std::memcmp(&img[i * 64 + 16], src + i * 8 + 4, 4));
        }
    }
    // Enlarged bytes: 2 by 2 squares at (16 * column, 16 * row).
    {
        std::vector<uint8_t> img(32 * 32, 0);
        vslStoreBlock8x8[4](src, img.data(), 1, 1, 1, 32);
        // Each source byte covers a square of four pixels, so the halved coordinates lead back to
        // it: pixel (5, 2) of the block shows source byte 1 * 8 + 2 = 10.
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(img[(16 + y) * 32 + 16 + x], src[(y / 2) * 8 + x / 2]);
    }
    // Enlarged groups: doubled bytes, four groups four pixel steps apart,
    // each row on two lines.
    for (int member : {5, 6}) {
        std::vector<uint8_t> img(64 * 16, 0);
        vslStoreBlock8x8[member](src, img.data(), 0, 0, 4, 64);
        for (int y = 0; y < 16; ++y)
            for (int g = 0; g < 4; ++g)
                for (int k = 0; k < 4; ++k)
                    ASSERT_EQ(img[y * 64 + g * 16 + k], src[(y / 2) * 8 + (4 * g + k) / 2]);
    }
}

// A macroblock context with a buffer of 2 by 1 macroblocks and a picture.
struct Interleave : Lossy {
    // A macroblock takes 16 * 16 pixels of 4 bytes, 1024 bytes, and the two lie one after another.
    // The base class is built first, so its context is ready to receive the pointer.
    Interleave(uint32_t sampling, uint32_t blocks) : Lossy(sampling, blocks), mb(2 * 1024) {
        ctx.pMacroblocks = mb.data();
        ctx.nMacroblocksPerRow = 2;
        ctx.nMacroblockRows = 1;
    }
    std::vector<uint8_t> mb;
};

TEST_P(CodecPictureSets, InterleaveMacroblock) {
    std::mt19937 rng(6);
    for (const auto& lay :
         {std::pair{VSL_SAMPLING_HALF_COLOR, 6u}, std::pair{VSL_SAMPLING_HALF_COLOR, 10u},
          std::pair{VSL_SAMPLING_FULL_COLOR, 12u}, std::pair{VSL_SAMPLING_FULL_COLOR, 16u}}) {
        for (uint32_t flags : {0u, uint32_t(VSL_CODEC_SIGNED_SAMPLES)}) {
            Interleave m(lay.first, lay.second);
            // Values from -300 to 299 pass the limits of both the signed and the unsigned packing.
            for (auto& c : m.coeffs)
                c = int16_t(int(rng() % 600) - 300);
            // Macroblock 1 of row 0 is written, so the output starts at byte 1024 and the first
            // macroblock shows whether anything landed in the wrong place.
            ASSERT_EQ(vslInterleaveMacroblock(&m.ctx, 1, 0, flags), 0);
            const bool full = lay.first == VSL_SAMPLING_FULL_COLOR;
            const bool alpha = lay.second == 10 || lay.second == 16;
            // Only colour at half resolution is enlarged, and only the SSE form smooths it; the
            // other forms repeat each sample.
            const bool interpolate = !full && (GetParam() & VSL_PROCESSOR_SSE);
            // Colour is packed as signed bytes under either flag. Luma and alpha are clamped to
            // 0..255 unless signed samples are asked for, when they are treated as colour is.
            auto pack = [&](int b, int i, bool color) {
                const int v = m.coeffs[b * 64 + i];
                return (color || flags) ? uint8_t(int8_t(std::clamp(v, -128, 127)))
                                        : uint8_t(std::clamp(v, 0, 255));
            };
            // Four blocks cover the 16 by 16 area two by two. Pixel (10, 3) lies in the second
            // block at 3 * 8 + 2 = 26.
            auto quad = [&](int first, int x, int y, bool color) {
                return pack(first + (y / 8) * 2 + x / 8, (y % 8) * 8 + x % 8, color);
            };
            auto half = [&](int b, int x, int y) {
                if (!interpolate)
                    return pack(b, (y / 2) * 8 + x / 2, true);
                // The sign bit is flipped so that the averages are taken on unsigned bytes with
                // halves rounded up, then flipped back at the end. For -2 and 3 this is (126 + 131
                // + 1) >> 1 = 129, which returns as 1.
                auto at = [&](int r, int c) { return pack(b, r * 8 + c, true) ^ 0x80; };
                // Odd lines average a colour row with the one below it, and the last row with
                // itself.
                auto rowv = [&](int c) {
                    const int r = y / 2;
                    return (y & 1) ? (at(r, c) + at(std::min(r + 1, 7), c) + 1) >> 1 : at(r, c);
                };
                const int i = x / 2;
                // Odd pixels average a column with the one before it, and the first column with
                // itself. The rows are combined first and rounded on their own, so changing the
                // order of the two averages could change the last bit.
                const int v = (x & 1) ? (rowv(std::max(i - 1, 0)) + rowv(i) + 1) >> 1 : rowv(i);
                return uint8_t(v ^ 0x80);
            };
            const uint8_t* out = m.mb.data() + 1024;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    // A pixel is four bytes: luma, the two colour values and alpha, which is 0xFF
                    // when the layout has no alpha blocks.
                    const uint8_t* p = out + (y * 16 + x) * 4;
                    ASSERT_EQ(p[0], quad(0, x, y, false));
                    ASSERT_EQ(p[1], full ? quad(4, x, y, true) : half(4, x, y)) << x << " " << y;
                    ASSERT_EQ(p[2], full ? quad(8, x, y, true) : half(5, x, y));
                    ASSERT_EQ(p[3], alpha ? quad(full ? 12 : 6, x, y, false) : 0xFF);
                }
            EXPECT_EQ(m.mb[0], 0);  // the other macroblock untouched
        }
    }
    Interleave m(VSL_SAMPLING_HALF_COLOR, 6);
    // The buffer is two macroblocks wide and one high, so column 2 and row 1 are the first
    // positions outside it.
    EXPECT_EQ(vslInterleaveMacroblock(&m.ctx, 2, 0, 0), 3);
    EXPECT_EQ(vslInterleaveMacroblock(&m.ctx, 0, 1, 0), 3);
}

TEST_P(CodecPictureSets, ConvertYUVToRGB) {
    Interleave m(VSL_SAMPLING_HALF_COLOR, 6);
    // The pixels are luma, two signed colour differences and alpha. The last two drive the
    // conversion past the upper and the lower limit.
    const uint8_t pixels[][4] = {
        {100, 0, 0, 7}, {100, 10, uint8_t(-20), 9}, {250, 0, 100, 1}, {5, uint8_t(-128), 0, 0}};
    for (int i = 0; i < 4; ++i)
        std::memcpy(&m.mb[i * 4], pixels[i], 4);
    // The picture has room for two lines but is given a height of 1, so the filled second line
    // shows a write past the end.
    std::vector<uint8_t> pic(4 * 4 * 2, 0xEE);
    m.ctx.pPicture = pic.data();
    m.ctx.nPictureStride = 16;
    m.ctx.nPictureWidth = 4;
    m.ctx.nPictureHeight = 1;
    m.ctx.nPictureBytesPerPixel = 4;
    ASSERT_EQ(vslConvertYUVToRGB(&m.ctx, 0), 0);
    if (GetParam() & kMmx) {
        // B, G, R, alpha with Y unsigned, clamped to 0..255.
        const uint8_t expect[][4] = {
            {100, 100, 100, 7}, {117, 112, 70, 9}, {250, 175, 255, 1}, {0, 53, 5, 0}};
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(pic[i * 4 + k], expect[i][k]) << i << " " << k;
    } else {
        // The general form copies; flag bit 1 converts with Y signed.
        EXPECT_EQ(0, std::memcmp(pic.data(), pixels, 16));
        ASSERT_EQ(vslConvertYUVToRGB(&m.ctx, VSL_CODEC_SIGNED_SAMPLES), 0);
        EXPECT_EQ(pic[0], 100);  // Y 100 signed: 100
        EXPECT_EQ(pic[4], 117);
        EXPECT_EQ(pic[8 + 0], uint8_t(int8_t(-6)));  // Y 250 is -6; B = -6
        EXPECT_EQ(pic[8 + 2], 127);                  // R = -6 + 150, clamped to 127
    }
    EXPECT_EQ(pic[16], 0xEE);
    // Two macroblocks hold 32 pixels in a line, so a width of 33 would read past them.
    m.ctx.nPictureWidth = 33;
    EXPECT_EQ(vslConvertYUVToRGB(&m.ctx, 0), 3);
    m.ctx.nPictureWidth = 4;
    // Only the pixel size changes here, since the width has been set back to 4.
    m.ctx.nPictureBytesPerPixel = 2;
    EXPECT_EQ(vslConvertYUVToRGB(&m.ctx, 0), 3);
}

// Each test of the fixture runs three times, and the generated suffix tells which processor word
// failed.
INSTANTIATE_TEST_SUITE_P(Sets, CodecPictureSets, testing::Values(0u, kMmx, kAll),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             return std::string(info.param == 0      ? "plain"
                                                : info.param == kMmx ? "mmx"
                                                                     : "sse");
                         });

}  // namespace

// ---- the movie frame decoder's variants

// The lapped step on a block with a large odd-row value and a row-0 value,
// with non-zero saved values above and to the left: every stage shows.
TEST(CodecPicture, MovieLappedStep) {
    // The step takes the block, the left storage and then the upper storage, and overwrites all
    // three. The declarations here have the upper one before the left.
    int16_t X[64] = {}, U[64] = {}, L[64] = {};
    // Row 7, column 0 of the block; the next value is in row 0, column 3. The two share neither
    // row nor column, so their effects can be told apart in the results.
    X[56] = 16384;
    X[3] = -2000;
    U[0] = 40;
    L[16] = -12;
    vslLappedStep8x8(X, L, U);
    const int16_t expectedX[64] = {
        -2411, 2411, 156, -157, -444, 443, 0, 0, 2431, -2432, -156, 156, 444, -444, 0, 0,
        -2399, 2387, 0,   0,    0,    0,   0, 0, 2393, -2393, 0,    0,   0,   0,    0, 0,
        -1832, 1832, 0,   0,    0,    0,   0, 0, 1831, -1832, 0,    0,   0,   0,    0, 0,
        -992,  991,  0,   0,    0,    0,   0, 0, 991,  -991,  0,    0,   0,   0,    0, 0};
    // The storages receive new values for the neighbours still to come, not a copy of the block:
    // column 0 of rows 0 and 1 is 10361 and -10361, while column 3 holds -2000 in both.
    const int16_t expectedU[64] = {10361, 0, 0, -2000, 0, 0, 0, 0, -10361, 0, 0, -2000, 0, 0, 0, 0,
                                   9572,  0, 0, 0,     0, 0, 0, 0, -9572,  0, 0, 0,     0, 0, 0, 0,
                                   7327,  0, 0, 0,     0, 0, 0, 0, -7327,  0, 0, 0,     0, 0, 0, 0,
                                   3965,  0, 0, 0,     0, 0, 0, 0, -3965,  0, 0, 0,     0, 0, 0, 0};
    const int16_t expectedL[64] = {
        -5500, -4822, -313, 313, 887, -887, 0, 0, 5537, 4863, 312, -312, -888, 888, 0, 0,
        -4786, -4786, 0,    0,   0,   0,    0, 0, 4786, 4786, 0,   0,    0,    0,   0, 0,
        -3664, -3664, 0,    0,   0,   0,    0, 0, 3663, 3663, 0,   0,    0,    0,   0, 0,
        -1983, -1983, 0,    0,   0,   0,    0, 0, 1982, 1982, 0,   0,    0,    0,   0, 0};
    // The results are compared exactly, with no tolerance for rounding. The index in the message
    // gives row and column as i / 8 and i % 8.
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(X[i], expectedX[i]) << i;
        EXPECT_EQ(U[i], expectedU[i]) << i;
        EXPECT_EQ(L[i], expectedL[i]) << i;
    }
}

// The integer transform and the clamped conversion whatever the processor
// word, when the decoder asks for them.
TEST(CodecPicture, IntegerTransformOnRequest) {
    std::mt19937 rng(11);
    int16_t block[64];
    for (auto& v : block) {
        v = int16_t(int32_t(rng() % 4001) - 2000);
    }
    int16_t withMmx[64], plain[64];
    std::memcpy(withMmx, block, sizeof(block));
    std::memcpy(plain, block, sizeof(block));
    {
        // With this word the integer transform is taken without asking.
        ProcessorWord word(kMmx);
        vslInverseDCT8x8(withMmx, 0);
    }
    {
        // With word 0 the flag has to select it. The plain floating-point form rounds differently
        // and would not give the same bits.
        ProcessorWord word(0);
        vslInverseDCT8x8(plain, VSL_CODEC_INTEGER_TRANSFORM);
    }
    EXPECT_EQ(0, std::memcmp(withMmx, plain, sizeof(plain)));
}

// The folded expansion: scale code -1 gives Q = (q + 1) x 3 and a right shift
// of 2; code 5 gives ((q + 1) x 3) << 2 and a shift of 1; the 16-bit product
// wraps before the shift.
TEST(CodecPicture, FoldedScale) {
    struct Case {
        int32_t nScale;
        int8_t nCoefficient;
        uint8_t nTable;
        int16_t nExpected;
    };
    // Traced by hand, table 9 at scale -1 gives 10 * 3 = 30, and 5 * 30 = 150 >> 2 = 37; for -5
    // the shift rounds down, -150 >> 2 = -38. Scale 31 with table 2 gives 9 << 15, whose low 16
    // bits are -32768, and the shift by 1 makes that -16384.
    const Case cases[] = {
        {-1, 5, 9, int16_t((5 * 30) >> 2)},
        {-1, -5, 9, int16_t((-5 * 30) >> 2)},
        {5, 7, 1, int16_t((7 * (6 << 2)) >> 1)},
        {4, 3, 3, int16_t(3 * (4 << 2))},
        {-4, 3, 3, int16_t((3 * 4) >> 2)},
        {0, 100, 255, int16_t(int16_t(uint16_t(100 * 256)))},  // wraps
        {14, 1, 0, int16_t(1 << 7)},
        {31, 1, 2, int16_t(int16_t(uint16_t(9 << 15)) >> 1)},  // the top bit kept
        {32, 1, 0, 0},                                         // shifted out
        {127, 1, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<int16_t> storage(6 * 64);
        VSLBlockContext ctx{};
        ctx.nPlanes = 3;
        ctx.nBlocksPerMacroblock = 6;
        ctx.nSampling = VSL_SAMPLING_HALF_COLOR;
        ctx.nFlags = VSL_CODEC_FOLDED_SCALE;
        for (int k = 0; k < 64; ++k) {
            // The order is left as it is, so coefficient 1 is found at position 1 of its block.
            ctx.zigzag[k] = uint8_t(k);
            ctx.quantTables[0][k] = c.nTable;
            ctx.quantTables[1][k] = c.nTable;
        }
        for (int b = 0; b < 6; ++b) {
            ctx.pBlocks[b] = storage.data() + b * 64;
        }
        std::vector<int8_t> q(6 * 64, 0);
        // The input goes coefficient by coefficient across the six blocks, so this is byte 10.
        // Choosing coefficient 1 keeps the DC value out of the case.
        q[1 * 6 + 4] = c.nCoefficient;  // coefficient 1 of block 4 (colour)
        // The case's scale is passed as the second one, which belongs to the colour blocks; the
        // first, for luma, stays 0.
        ASSERT_EQ(vslDequantizeMacroblock(&ctx, q.data(), 0, c.nScale), 0);
        EXPECT_EQ(storage[4 * 64 + 1], c.nExpected) << c.nScale << " " << int(c.nCoefficient);
    }
}

// A single plane interleaves with zero colour bytes and alpha 255; repeated
// colour is doubled 2 by 2 even where the SSE form would interpolate.
TEST(CodecPicture, InterleaveGreyAndRepeatedColour) {
    std::vector<int16_t> storage(6 * 64);
    for (int i = 0; i < 6 * 64; ++i) {
        // Each sample is its position in the block plus 10 times the block's number, so a value
        // names its source: sample 9 of block 4 is 49.
        storage[i] = int16_t(i % 64 + (i / 64) * 10);
    }
    std::vector<uint8_t> mb(1024);
    VSLBlockContext ctx{};
    ctx.nSampling = VSL_SAMPLING_HALF_COLOR;
    ctx.pMacroblocks = mb.data();
    ctx.nMacroblocksPerRow = 1;
    ctx.nMacroblockRows = 1;
    for (int b = 0; b < 6; ++b) {
        ctx.pBlocks[b] = storage.data() + b * 64;
    }
    // One plane with four blocks is grey. The pointers to the colour blocks are still set, so the
    // zero colour bytes below show that they are not read.
    ctx.nPlanes = 1;
    ctx.nBlocksPerMacroblock = 4;
    ASSERT_EQ(vslInterleaveMacroblock(&ctx, 0, 0, 0), 0);
    // A line is 16 pixels, so pixel (1, 1) is number 17, and it shows sample 1 * 8 + 1 = 9.
    EXPECT_EQ(mb[4 * 17], 9);  // pixel (1, 1): block 0, value 9
    EXPECT_EQ(mb[4 * 17 + 1], 0);
    EXPECT_EQ(mb[4 * 17 + 2], 0);
    EXPECT_EQ(mb[4 * 17 + 3], 255);
    ctx.nPlanes = 3;
    ctx.nBlocksPerMacroblock = 6;
    // The word for the SSE form is installed on purpose, since that is the one that smooths colour
    // when the flag is absent.
    ProcessorWord word(kAll);
    // Smoothing would average 49 with the 57 below it at pixel (2, 3) and give 53; repetition
    // gives 49.
    ASSERT_EQ(vslInterleaveMacroblock(&ctx, 0, 0, VSL_CODEC_REPEAT_COLOR), 0);
    // Pixels (2, 3) and (3, 2) take colour sample (1, 1) of block 4: 9 + 40.
    EXPECT_EQ(mb[4 * (3 * 16 + 2) + 1], 49);
    EXPECT_EQ(mb[4 * (2 * 16 + 3) + 1], 49);
    EXPECT_EQ(mb[4 * (2 * 16 + 3) + 2], 59);
}

// Differences added to the picture: Y, U, V signed; alpha only with 4 planes.
TEST(CodecPicture, AddYUVToRGB) {
    struct Case {
        uint8_t in[4];
        uint8_t picture[4];
        uint32_t nPlanes;
        uint8_t expected[4];
    };
    // Luma counts twice: 10 adds 20 to blue, green and red. A u of 4 adds 14 to blue and takes 3
    // from green; a v of -4 adds 6 to green and takes 12 from red. The last case goes past both
    // limits, 200 + 200 to 255 and, for alpha, 50 - 200 to 0.
    const Case cases[] = {
        {{10, 0, 0, 5}, {100, 100, 100, 100}, 4, {120, 120, 120, 110}},
        {{10, 0, 0, 5}, {100, 100, 100, 100}, 3, {120, 120, 120, 100}},
        {{0, 4, 0, 0}, {100, 100, 100, 0}, 3, {114, 97, 100, 0}},
        {{0, 0, uint8_t(-4), 0}, {100, 100, 100, 0}, 3, {100, 106, 88, 0}},
        {{100, 0, 0, uint8_t(-100)}, {200, 50, 0, 50}, 4, {255, 250, 200, 0}},
    };
    for (const Case& c : cases) {
        // Only the first pixel of the macroblock is used, since the picture is a single pixel.
        std::vector<uint8_t> mb(1024, 0);
        std::memcpy(mb.data(), c.in, 4);
        uint8_t picture[4];
        std::memcpy(picture, c.picture, 4);
        VSLBlockContext ctx{};
        ctx.nPlanes = c.nPlanes;
        ctx.pMacroblocks = mb.data();
        ctx.nMacroblocksPerRow = 1;
        ctx.nMacroblockRows = 1;
        ctx.pPicture = picture;
        ctx.nPictureStride = 4;
        ctx.nPictureWidth = 1;
        ctx.nPictureHeight = 1;
        ctx.nPictureBytesPerPixel = 4;
        ASSERT_EQ(vslAddYUVToRGB(&ctx), 0);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(picture[i], c.expected[i]) << i;
        }
        // A picture without a fourth byte for each pixel is refused.
        ctx.nPictureBytesPerPixel = 3;
        EXPECT_EQ(vslAddYUVToRGB(&ctx), 3);
    }
}

// The integer transform's sums in 64 bits, written out: blocks of small
// values (which the vector passes take) and of values past +-16000 (which
// the 64-bit passes take) give the same results as the definition.
TEST(CodecPicture, IntegerTransformAgreesWithItsDefinitionAtEveryRange) {
    // Row x holds the cosines for output x scaled by 2^14, column u being the frequency. Equal
    // magnitudes sometimes differ by one with the sign, such as 3197 and -3196. The results are
    // compared bit for bit, so the entries must stay as they are and not be computed anew.
    static const int32_t T[8][8] = {
        {16385, 16069, 15137, 13623, 11585, 9103, 6271, 3197},
        {16385, 13623, 6271, -3196, -11585, -16069, -15137, -9102},
        {16385, 9103, -6270, -16069, -11585, 3197, 15137, 13623},
        {16385, 3197, -15137, -9102, 11585, 13623, -6270, -16069},
        {16385, -3196, -15137, 9103, 11585, -13623, -6270, 16069},
        {16385, -9102, -6270, 16069, -11585, -3196, 15137, -13623},
        {16385, -13623, 6271, 3197, -11585, 16069, -15137, 9103},
        {16385, -16069, 15137, -13623, 11585, -9102, 6271, -3196},
    };
    auto sat = [](int64_t v) { return int16_t(std::clamp<int64_t>(v, -32768, 32767)); };
    std::mt19937 rng(5);
    for (int nCase = 0; nCase < 3000; ++nCase) {
        // The three ranges take turns: up to 16000, the vector passes' limit, up to 2000, and the
        // full 16 bits.
        const int32_t nRange = nCase % 3 == 0 ? 16000 : nCase % 3 == 1 ? 2000 : 32767;
        int16_t block[64];
        for (auto& v : block) {
            v = int16_t(int32_t(rng() % uint32_t(2 * nRange + 1)) - nRange);
            // Three of four values are made eight times smaller, which mixes large and small ones
            // in a block. The full range is left alone so that its sums stay extreme.
            if (rng() % 4 != 0 && nRange < 32767) {
                v = int16_t(v / 8);
            }
        }
        int16_t tmp[8][8], expected[64];
        for (int v = 0; v < 8; ++v)
            for (int x = 0; x < 8; ++x) {
                // 32 bits would not do: the entries of row 0 add up to 91370, and 91370 * 32767 is
                // close to 3 billion, past the signed limit.
                int64_t s = 0;
                for (int u = 0; u < 8; ++u)
                    s += int64_t(T[x][u]) * block[v * 8 + u];
                // The first pass goes along the rows and removes the cosine scale of 2^14. Its
                // result is saturated to 16 bits before the second pass reads it, which a single
                // combined sum would miss.
                tmp[v][x] = sat(s >> 14);
            }
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                int64_t s = 0;
                for (int v = 0; v < 8; ++v)
                    s += int64_t(T[y][v]) * tmp[v][x];
                // The second pass shifts by 16, not 14, and so brings in the factor of 1/4. A DC
                // value of 64 stays 64 after the first pass, and 64 * 16385 >> 16 = 16.
                expected[y * 8 + x] = sat(s >> 16);
            }
        vslInverseDCT8x8(block, VSL_CODEC_INTEGER_TRANSFORM);
        ASSERT_EQ(0, std::memcmp(block, expected, sizeof(expected))) << nCase;
    }
}

// Conversion and added differences over rows of two macroblocks with random
// samples (every clamp reached), a width that leaves a partial step, against
// the formulas pixel by pixel.
TEST(CodecPicture, ConvertAndAddAgreeWithTheFormulasOverWholeRows) {
    std::mt19937 rng(77);
    std::vector<uint8_t> mb(2 * 1024);
    for (auto& b : mb) {
        b = uint8_t(rng());
    }
    // The width of 29 takes 16 pixels from the first macroblock and 13 from the second. Lines are
    // 32 pixels apart, so three pixels at the end of each must stay unchanged.
    const int32_t W = 29, H = 16, nStride = 4 * 32;
    auto clampByte = [](int32_t v) { return uint8_t(std::clamp(v, 0, 255)); };
    auto sat16 = [](int32_t v) { return std::clamp(v, -32768, 32767); };
    // Kind 0 is the conversion; 1 and 2 add differences, without and with the alpha plane.
    for (int nKind = 0; nKind < 3; ++nKind) {
        const uint32_t nPlanes = nKind == 2 ? 4 : 3;
        std::vector<uint8_t> pic(size_t(nStride) * H);
        for (auto& b : pic) {
            b = uint8_t(rng());
        }
        // The expected picture starts as a copy of the random one. The added forms need the old
        // pixels, and the bytes beyond the width have to come out as they went in.
        std::vector<uint8_t> want = pic;
        for (int32_t y = 0; y < H; ++y) {
            for (int32_t x = 0; x < W; ++x) {
                // The macroblocks lie one after another, not line by line, at 1024 bytes each with
                // 64 to a line. Pixel (20, 2) is at 1024 + 2 * 64 + 4 * 4 = 1168.
                const uint8_t* s = &mb[size_t(x / 16) * 1024 + size_t(y) * 64 + size_t(x % 16) * 4];
                uint8_t* d = &want[size_t(y) * nStride + size_t(x) * 4];
                const int32_t u = int8_t(s[1]), v = int8_t(s[2]);
                if (nKind == 0) {
                    const int32_t Y = s[0];
                    d[0] = clampByte(sat16(Y + sat16((7 * u) >> 2)));
                    d[1] = clampByte(sat16(Y - sat16((3 * u + 6 * v) >> 3)));
                    d[2] = clampByte(sat16(Y + sat16((3 * v) >> 1)));
                    d[3] = s[3];
                } else {
                    const int32_t Y = int8_t(s[0]), A = int8_t(s[3]);
                    // The factors are doubled before the shift, not after it: for u = 1, 14 >> 2
                    // is 3, while twice 7 >> 2 would be 2.
                    d[0] = clampByte(d[0] + 2 * Y + ((14 * u) >> 2));
                    d[1] = clampByte(d[1] + 2 * Y - ((6 * u + 12 * v) >> 3));
                    d[2] = clampByte(d[2] + 2 * Y + 3 * v);
                    if (nPlanes == 4) {
                        d[3] = clampByte(d[3] + 2 * A);
                    }
                }
            }
        }
        VSLBlockContext ctx{};
        ctx.nPlanes = nPlanes;
        ctx.pMacroblocks = mb.data();
        ctx.nMacroblocksPerRow = 2;
        ctx.nMacroblockRows = 1;
        ctx.pPicture = pic.data();
        ctx.nPictureStride = nStride;
        ctx.nPictureWidth = W;
        ctx.nPictureHeight = H;
        ctx.nPictureBytesPerPixel = 4;
        if (nKind == 0) {
            // The flag asks for the clamped conversion whatever the processor word; the plain form
            // would otherwise copy the samples unconverted.
            ASSERT_EQ(vslConvertYUVToRGB(&ctx, VSL_CODEC_INTEGER_TRANSFORM), 0);
        } else {
            ASSERT_EQ(vslAddYUVToRGB(&ctx), 0);
        }
        EXPECT_EQ(pic, want) << nKind;
    }
}

// A zigzag that names some positions twice and others never: each
// coefficient lands where it says in order (the later of two wins), and the
// positions never named keep what they held; the same with a true zigzag.
TEST(CodecPicture, DequantizeFollowsAnyZigzag) {
    ProcessorWord word(kAll);
    std::mt19937 rng(12);
    for (bool bPermutation : {false, true}) {
        Lossy l(VSL_SAMPLING_HALF_COLOR, 6);
        l.ctx.nFlags = VSL_CODEC_FOLDED_SCALE;
        // 5 and 64 share no factor, so k * 5 modulo 64 names each position once. The other order
        // sends 4 and 5 both to position 2 and never names 34.
        for (int k = 0; k < 64; ++k)
            l.ctx.zigzag[k] =
                uint8_t(bPermutation ? (k * 5) % 64 : (k / 2) + (k % 3 == 0 ? 32 : 0));
        for (auto& v : l.coeffs)
            v = int16_t(rng());
        // The old contents are random, not zero, so a kernel that clears the block first fails at
        // the positions never named.
        const std::vector<int16_t> before = l.coeffs;
        std::vector<int8_t> in(64 * 6);
        for (auto& v : in)
            v = int8_t(rng());
        ASSERT_EQ(vslDequantizeMacroblock(&l.ctx, in.data(), 3, 2), 0);
        const int32_t shifts[2] = {1, 0};  // odd scale 3: shift 1; even 2: 0
        for (uint32_t b = 0; b < 6; ++b) {
            std::vector<int16_t> want(before.begin() + b * 64, before.begin() + (b + 1) * 64);
            const int nTable = b >= 4 ? 1 : 0;
            for (int k = 0; k < 64; ++k) {
                const int32_t s = in[size_t(k) * 6 + b];
                // The products use the expanded tables the call has just left in the context, so
                // this test is about the places; the values of the tables are covered by
                // FoldedScale.
                const int32_t prod = s * l.ctx.expandedTables[nTable][k];
                // Coefficients are placed in ascending order, which lets the later of two win. The
                // product is cut to 16 bits before the shift.
                want[l.ctx.zigzag[k]] =
                    int16_t(int16_t(uint16_t(uint32_t(prod))) >> shifts[nTable]);
            }
            EXPECT_EQ(
                std::vector<int16_t>(l.coeffs.begin() + b * 64, l.coeffs.begin() + (b + 1) * 64),
                want)
                << bPermutation << " block " << b;
        }
    }
}

// The movie lapped step's plain and SSE2 forms give the same bits: blocks
// whose values stay within the vector rotations' range, blocks past it (the
// 32-bit rotations), storages at the ends of the 16-bit range (every
// saturation), and the hand-worked block of MovieLappedStep in both forms.
TEST(CodecPicture, MovieLappedStepFormsGiveTheSameBits) {
    std::mt19937 rng(21);
    // The values 16000 and 16001 lie on the two sides of the range the vector rotations accept, so
    // both ways through the kernel are taken.
    const int32_t kRanges[] = {0, 1, 300, 4000, 16000, 16001, 24000, 32767};
    for (int nCase = 0; nCase < 4000; ++nCase) {
        // The block's range changes with each case and the storages' range with each group of
        // eight, so 64 cases run through all pairs.
        const int32_t nBlockRange = kRanges[nCase % 8];
        const int32_t nStoreRange = kRanges[(nCase / 8) % 8];
        // At the full range about one value in three is an end value. The even spread alone covers
        // -32767 to 32767 and would never give -32768.
        auto value = [&](int32_t r) {
            if (r == 32767 && rng() % 3 == 0)
                return int16_t(rng() % 2 ? 32767 : -32768);
            return int16_t(int32_t(rng() % uint32_t(2 * r + 1)) - r);
        };
        int16_t x[64], l[64], u[64];
        for (int i = 0; i < 64; ++i) {
            // Sparse blocks as well as full ones.
            x[i] = (nCase % 3 == 0 && rng() % 4 != 0) ? int16_t(0) : value(nBlockRange);
            l[i] = value(nStoreRange);
            u[i] = value(nStoreRange);
        }
        // This replaces the odd rows and columns drawn above and leaves the positions where both
        // are even as they are.
        if (nCase % 5 == 4) {
            // The rotations' largest growth: the odd rows and columns of one
            // sign at the range's end.
            const int16_t v = int16_t(rng() % 2 ? nBlockRange : -nBlockRange);
            for (int i = 0; i < 64; ++i)
                if ((i / 8) % 2 == 1 || i % 2 == 1)
                    x[i] = v;
        }
        // The originals go through the plain form and the copies through the SSE2 form, since each
        // call overwrites its arguments.
        int16_t xv[64], lv[64], uv[64];
        std::memcpy(xv, x, sizeof(x));
        std::memcpy(lv, l, sizeof(l));
        std::memcpy(uv, u, sizeof(u));
        {
            ProcessorWord plain(0);
            vslLappedStep8x8(x, l, u);
        }
        {
            ProcessorWord sse2(kAll);
            vslLappedStep8x8(xv, lv, uv);
        }
        ASSERT_EQ(0, std::memcmp(x, xv, sizeof(x))) << nCase;
        ASSERT_EQ(0, std::memcmp(l, lv, sizeof(l))) << nCase;
        ASSERT_EQ(0, std::memcmp(u, uv, sizeof(u))) << nCase;
    }
    // The same input as in MovieLappedStep under both words. A fault common to the two forms would
    // pass the comparison above but not these fixed results.
    for (uint32_t nWord : {0u, kAll}) {
        ProcessorWord word(nWord);
        int16_t X[64] = {}, U[64] = {}, L[64] = {};
        X[56] = 16384;
        X[3] = -2000;
        U[0] = 40;
        L[16] = -12;
        vslLappedStep8x8(X, L, U);
        EXPECT_EQ(X[0], -2411) << nWord;
        EXPECT_EQ(X[9], -2432) << nWord;
        EXPECT_EQ(X[56], 991) << nWord;
        EXPECT_EQ(U[0], 10361) << nWord;
        EXPECT_EQ(U[11], -2000) << nWord;
        EXPECT_EQ(L[0], -5500) << nWord;
        EXPECT_EQ(L[8], 5537) << nWord;
    }
}

// The integer transform of sparse blocks, which the transform shortens (a
// block of zeros, the DC value alone, zero rows and trailing zero columns
// left out of the passes), against its definition with 64-bit sums.
TEST(CodecPicture, IntegerTransformOfSparseBlocksAgreesWithItsDefinition) {
    static const int32_t T[8][8] = {
        {16385, 16069, 15137, 13623, 11585, 9103, 6271, 3197},
        {16385, 13623, 6271, -3196, -11585, -16069, -15137, -9102},
        {16385, 9103, -6270, -16069, -11585, 3197, 15137, 13623},
        {16385, 3197, -15137, -9102, 11585, 13623, -6270, -16069},
        {16385, -3196, -15137, 9103, 11585, -13623, -6270, 16069},
        {16385, -9102, -6270, 16069, -11585, -3196, 15137, -13623},
        {16385, -13623, 6271, 3197, -11585, 16069, -15137, 9103},
        {16385, -16069, 15137, -13623, 11585, -9102, 6271, -3196},
    };
    auto sat = [](int64_t v) { return int16_t(std::clamp<int64_t>(v, -32768, 32767)); };
    // The passes in full, with no short cut for zeros: rows first with a shift of 14, then columns
    // with a shift of 16, each saturated to 16 bits.
    auto definition = [&](const int16_t* in, int16_t* out) {
        int16_t tmp[8][8];
        for (int v = 0; v < 8; ++v)
            for (int x = 0; x < 8; ++x) {
                int64_t s = 0;
                for (int u = 0; u < 8; ++u)
                    s += int64_t(T[x][u]) * in[v * 8 + u];
                tmp[v][x] = sat(s >> 14);
            }
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                int64_t s = 0;
                for (int v = 0; v < 8; ++v)
                    s += int64_t(T[y][v]) * tmp[v][x];
                out[y * 8 + x] = sat(s >> 16);
            }
    };
    std::vector<std::array<int16_t, 64>> blocks;
    blocks.push_back({});
    // The small values show that the shifts round down. A DC value of 1 gives 16385 >> 16 = 0,
    // while -1 becomes -2 after the first pass and -1 at the end, so a short cut for the DC value
    // alone cannot treat the signs alike.
    for (int32_t dc : {1, -1, 3, -4, 100, -2000, 16000, -16001, 32767, -32768}) {
        std::array<int16_t, 64> b{};
        b[0] = int16_t(dc);
        blocks.push_back(b);
    }
    std::mt19937 rng(33);
    for (int nCase = 0; nCase < 2000; ++nCase) {
        std::array<int16_t, 64> b{};
        // Each bit lets a row or a column hold values, so whole rows and trailing columns of zeros
        // occur at random places. Of the positions allowed by both, about half are filled.
        const uint32_t nRows = rng() & 0xFF, nColumns = rng() & 0xFF;
        const int32_t nRange = nCase % 2 ? 2000 : 32767;
        for (int v = 0; v < 8; ++v)
            if ((nRows >> v) & 1)
                for (int u = 0; u < 8; ++u)
                    if ((nColumns >> u) & 1 && rng() % 2 == 0)
                        b[v * 8 + u] = int16_t(int32_t(rng() % uint32_t(2 * nRange + 1)) - nRange);
        blocks.push_back(b);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        int16_t block[64], expected[64];
        std::memcpy(block, blocks[i].data(), sizeof(block));
        definition(block, expected);
        vslInverseDCT8x8(block, VSL_CODEC_INTEGER_TRANSFORM);
        // The index tells which kind of block failed: 0 is the block of zeros, 1 to 10 are the DC
        // values and the random ones follow.
        ASSERT_EQ(0, std::memcmp(block, expected, sizeof(expected))) << i;
    }
}

// The AVX2 forms of the integer transform and of the lapped step give the
// plain and SSE2 forms' bits: random blocks of every density and range,
// blocks at the vector passes' limits (+-16000 and one past), blocks and
// storages at the ends of the 16-bit range (every saturation), and two-block
// steps against two one-block steps, also with a storage shared (taken one
// after the other).
TEST(CodecPicture, WideTransformAndLappedStepGiveTheSameBits) {
    // Switches the wide kernels for the length of a scope. The destructor turns them on instead of
    // restoring the earlier setting, so nested objects would not work as expected.
    struct Wide {
        explicit Wide(bool bOn) { bHas = vslSetPictureWideKernelsForTesting(bOn); }
        ~Wide() { vslSetPictureWideKernelsForTesting(true); }
        bool bHas;
    };
    // The temporary lives only for this condition. Without AVX2 the test goes on, and its third
    // form then repeats the second.
    if (!Wide(true).bHas)
        std::printf("no AVX2 here: the wide forms are the SSE2 ones\n");
    std::mt19937 rng(72);
    const int32_t kRanges[] = {0, 1, 255, 2000, 16000, 16001, 24000, 32767};
    auto value = [&](int32_t r) {
        if (r == 32767 && rng() % 3 == 0)
            return int16_t(rng() % 2 ? 32767 : -32768);
        return int16_t(int32_t(rng() % uint32_t(2 * r + 1)) - r);
    };
    auto randomBlock = [&](int16_t* x, int32_t nRange, int nCase) {
        // Each fourth case allows all rows and the one after it all columns; otherwise the masks
        // are random and leave rows and columns of zeros.
        const uint32_t nRows = nCase % 4 == 0 ? 0xFF : rng() & 0xFF;
        const uint32_t nColumns = nCase % 4 == 1 ? 0xFF : rng() & 0xFF;
        for (int i = 0; i < 64; ++i)
            x[i] = ((nRows >> (i / 8)) & 1) && ((nColumns >> (i % 8)) & 1) ? value(nRange) : 0;
        // Signs alternate from column to column at the end of the range, in place of the random
        // values.
        if (nCase % 7 == 6)
            for (int i = 0; i < 64; ++i)
                x[i] = int16_t(i % 2 ? nRange : -nRange);  // the largest sums
    };
    // Three forms: plain, SSE2, AVX2 (where there is one).
    const struct {
        uint32_t nWord;
        bool bWide;
    } forms[] = {{0, false}, {kAll, false}, {kAll, true}};
    for (int nCase = 0; nCase < 3000; ++nCase) {
        const int32_t nRange = kRanges[nCase % 8];
        int16_t in[64];
        // The range goes by the case modulo 8 and the shape by the case divided by 8, so each
        // shape meets each range.
        randomBlock(in, nRange, nCase / 8);
        int16_t out[3][64];
        for (int f = 0; f < 3; ++f) {
            ProcessorWord word(forms[f].nWord);
            Wide wide(forms[f].bWide);
            std::memcpy(out[f], in, sizeof(in));
            vslInverseDCT8x8(out[f], VSL_CODEC_INTEGER_TRANSFORM);
        }
        // The plain form is the measure for both others. The word transform in the message sets
        // these failures apart from those of the lapped step.
        ASSERT_EQ(0, std::memcmp(out[0], out[1], sizeof(in))) << "transform " << nCase;
        ASSERT_EQ(0, std::memcmp(out[0], out[2], sizeof(in))) << "transform " << nCase;
    }
    for (int nCase = 0; nCase < 3000; ++nCase) {
        // Two blocks of different ranges: one may take the 32-bit rotations
        // while the other would not.
        const int32_t nRanges[2] = {kRanges[nCase % 8], kRanges[(nCase / 8) % 8]};
        // The three ranges are the base-8 digits of the case number, so 512 cases run through all
        // combinations.
        const int32_t nStoreRange = kRanges[(nCase / 64) % 8];
        // [block][value, left, upper][64]
        int16_t in[2][3][64];
        for (int k = 0; k < 2; ++k) {
            // The two blocks get consecutive shape numbers, so a dense one is often paired with a
            // sparse one.
            randomBlock(in[k][0], nRanges[k], nCase / 3 + k);
            for (int i = 0; i < 64; ++i) {
                in[k][1][i] = value(nStoreRange);
                in[k][2][i] = value(nStoreRange);
            }
        }
        int16_t expected[2][3][64];
        std::memcpy(expected, in, sizeof(in));
        {
            ProcessorWord plain(0);
            // The expected values are two separate steps in the plain form. The blocks share no
            // storage here, so the order of the two does not matter.
            for (auto& e : expected)
                vslLappedStep8x8(e[0], e[1], e[2]);
        }
        for (const auto& f : forms) {
            ProcessorWord word(f.nWord);
            Wide wide(f.bWide);
            int16_t got[2][3][64];
            std::memcpy(got, in, sizeof(in));
            vslLappedStep8x8Pair(got[0][0], got[0][1], got[0][2], got[1][0], got[1][1], got[1][2]);
            // One comparison covers the blocks and both storages of the pair, since they lie in a
            // single array.
            ASSERT_EQ(0, std::memcmp(got, expected, sizeof(got)))
                << "lapped step " << nCase << " word " << f.nWord << " wide " << f.bWide;
        }
    }
    // A storage shared by the two blocks: the second step sees the first's.
    for (const auto& f : forms) {
        ProcessorWord word(f.nWord);
        Wide wide(f.bWide);
        // There is one left storage for two blocks, and each block has an upper storage of its
        // own.
        int16_t x[2][64], l[64], u[2][64];
        for (int i = 0; i < 64; ++i) {
            x[0][i] = int16_t(i * 37 - 1000);
            x[1][i] = int16_t(500 - i * 11);
            l[i] = int16_t(i * 3);
            u[0][i] = int16_t(-i);
            u[1][i] = int16_t(i);
        }
        int16_t ex[2][64], el[64], eu[2][64];
        std::memcpy(ex, x, sizeof(x));
        std::memcpy(el, l, sizeof(l));
        std::memcpy(eu, u, sizeof(u));
        // The second step reads the left storage as the first has left it. A pair that loaded both
        // at once would use the old values, so the kernel must notice the shared pointer and take
        // the steps in turn.
        vslLappedStep8x8(ex[0], el, eu[0]);
        vslLappedStep8x8(ex[1], el, eu[1]);
        vslLappedStep8x8Pair(x[0], l, u[0], x[1], l, u[1]);
        EXPECT_EQ(0, std::memcmp(x, ex, sizeof(x))) << f.nWord << " " << f.bWide;
        EXPECT_EQ(0, std::memcmp(l, el, sizeof(l))) << f.nWord << " " << f.bWide;
        EXPECT_EQ(0, std::memcmp(u, eu, sizeof(u))) << f.nWord << " " << f.bWide;
    }
}

// A list of lapped steps gives, in every form, the values of the plain
// one-block steps one after the other with the left storages transposed:
// lists whose consecutive steps share a block or a storage (taken one after
// the other) or are apart (two at once with AVX2), odd and even lengths, and
// values of every range (the rotations' and the lapping's 32-bit forms).
TEST(CodecPicture, LappedStepListsGiveTheOneBlockStepsBits) {
    struct Wide {
        explicit Wide(bool bOn) { vslSetPictureWideKernelsForTesting(bOn); }
        ~Wide() { vslSetPictureWideKernelsForTesting(true); }
    };
    std::mt19937 rng(5);
    // Besides the limits used earlier, the ranges include 8191 and 16384, around which sums and
    // differences of several values come near or pass 16 bits.
    const int32_t kRanges[] = {0, 1, 255, 4000, 8191, 16000, 16384, 24000, 32767};
    auto value = [&](int32_t r) {
        if (r == 32767 && rng() % 3 == 0)
            return int16_t(rng() % 2 ? 32767 : -32768);
        return int16_t(int32_t(rng() % uint32_t(2 * r + 1)) - r);
    };
    const struct {
        uint32_t nWord;
        bool bWide;
    } forms[] = {{0, false}, {kAll, false}, {kAll, true}};
    // Lists can be longer than the pool, so from the sixth step on blocks and storages come round
    // again.
    constexpr int kPool = 5;
    for (int nCase = 0; nCase < 1500; ++nCase) {
        // Pools of blocks, left storages and upper storages; a step takes one
        // of each, so its own three are always apart.
        int16_t in[3][kPool][64];
        const int32_t nRange = kRanges[nCase % 9], nStoreRange = kRanges[(nCase / 9) % 9];
        for (int k = 0; k < kPool; ++k) {
            for (int i = 0; i < 64; ++i) {
                // Sparse blocks and zero storages as well as full ones, and
                // zero blocks between zero storages (left as they are).
                const bool bZero = (nCase % 4 == 0 && rng() % 3 != 0) || (nCase % 14 == 0 && k < 3);
                in[0][k][i] = bZero ? int16_t(0) : value(nRange);
                // Every seventh case has zero storages, and every fourteenth also has zero blocks
                // among the first three, which gives steps with nothing to compute.
                in[1][k][i] = nCase % 7 == 0 ? int16_t(0) : value(nStoreRange);
                in[2][k][i] = nCase % 7 == 0 ? int16_t(0) : value(nStoreRange);
            }
            if (nCase % 5 == 4) {
                // The largest differences of the lapping: rows and columns of
                // alternating sign at the range's end.
                for (int i = 0; i < 64; ++i)
                    in[0][k][i] = int16_t(((i / 8) + i) % 2 ? nRange : -nRange);
            }
        }
        // Lists have 1 to 7 steps, so both even lengths and those with one step left over after
        // pairing occur.
        const uint32_t nSteps = 1 + rng() % 7;
        int nPick[8][3];
        // By default step n takes entry n modulo 5 from each pool, which keeps neighbouring steps
        // apart. One pick in four is random and may repeat that of an earlier step, in one pool or
        // in several.
        for (uint32_t n = 0; n < nSteps; ++n)
            for (int a = 0; a < 3; ++a)
                // Mostly apart, sometimes shared with an earlier step.
                nPick[n][a] = rng() % 4 == 0 ? int(rng() % kPool) : int(n % kPool);
        int16_t want[3][kPool][64];
        // The expected result works on the pools themselves, so a block or storage picked twice
        // passes its result on to the later step.
        std::memcpy(want, in, sizeof(in));
        {
            ProcessorWord plain(0);
            for (uint32_t n = 0; n < nSteps; ++n)
                vslLappedStep8x8(want[0][nPick[n][0]], want[1][nPick[n][1]], want[2][nPick[n][2]]);
        }
        // The left storages transposed.
        auto transpose = [](int16_t(*pool)[64]) {
            // Only the positions above the diagonal are visited, so each pair is swapped once;
            // visiting all would swap them back. Doing the whole thing twice restores the pool.
            for (int k = 0; k < kPool; ++k)
                for (int i = 0; i < 8; ++i)
                    for (int j = i + 1; j < 8; ++j)
                        std::swap(pool[k][i * 8 + j], pool[k][j * 8 + i]);
        };
        // The one-block steps use the left storages as they are, and the list form uses them
        // transposed. So the expected ones are transposed after the steps and the tested ones
        // before the call.
        transpose(want[1]);
        for (const auto& f : forms) {
            ProcessorWord word(f.nWord);
            Wide wide(f.bWide);
            int16_t got[3][kPool][64];
            std::memcpy(got, in, sizeof(in));
            transpose(got[1]);
            // The entries point into the pools and copy nothing, so steps that share a pick really
            // share the memory.
            VSLLappedBlock steps[8];
            for (uint32_t n = 0; n < nSteps; ++n)
                steps[n] = {got[0][nPick[n][0]], got[1][nPick[n][1]], got[2][nPick[n][2]]};
            vslLappedStepBlocks(steps, nSteps);
            // All pools are compared in full, so a write to a block that no step named is found
            // too.
            ASSERT_EQ(0, std::memcmp(got, want, sizeof(got)))
                << "case " << nCase << " word " << f.nWord << " wide " << f.bWide;
        }
    }
}

// The dequantiser follows each macro block's own zigzag when consecutive
// blocks change it: a permutation, an order naming some positions twice,
// one with an index above 63 (refused), and the permutation again.
TEST(CodecPicture, DequantizeFollowsAChangedZigzag) {
    ProcessorWord word(kAll);
    std::mt19937 rng(13);
    // Even steps use the permutation and odd ones the order k / 2, so the order changes at each
    // step. The contexts are new each time, and a kernel that kept something from the last order
    // would go wrong here.
    for (int nStep = 0; nStep < 5; ++nStep) {
        Lossy l(VSL_SAMPLING_HALF_COLOR, 6);
        l.ctx.nFlags = VSL_CODEC_FOLDED_SCALE;
        // The order k / 2 names positions 0 to 31 twice and leaves 32 to 63 as they were.
        for (int k = 0; k < 64; ++k)
            l.ctx.zigzag[k] = uint8_t(nStep % 2 == 0 ? (k * 5) % 64 : k / 2);
        if (nStep == 3)
            l.ctx.zigzag[17] = 64;
        for (auto& v : l.coeffs)
            v = int16_t(rng());
        const std::vector<int16_t> before = l.coeffs;
        std::vector<int8_t> in(64 * 6);
        for (auto& v : in)
            v = int8_t(rng());
        // The refusal must come before the first store, so the random coefficients are still there
        // afterwards. The step after it shows that a refused order leaves no trace.
        if (nStep == 3) {
            EXPECT_EQ(vslDequantizeMacroblock(&l.ctx, in.data(), 3, 2), 3);
            EXPECT_EQ(l.coeffs, before);
            continue;
        }
        ASSERT_EQ(vslDequantizeMacroblock(&l.ctx, in.data(), 3, 2), 0);
        const int32_t shifts[2] = {1, 0};
        for (uint32_t b = 0; b < 6; ++b) {
            // A permutation's positions all come from the coefficients; an
            // order naming some twice keeps the others as they were.
            std::vector<int16_t> want(before.begin() + b * 64, before.begin() + (b + 1) * 64);
            // Blocks 4 and 5 are colour and use table 1, whose even scale of 2 needs no shift;
            // luma has scale 3 and a shift of 1.
            const int nTable = b >= 4 ? 1 : 0;
            for (int k = 0; k < 64; ++k) {
                const int32_t s = k == 0 ? in[b] : in[size_t(k) * 6 + b];
                const int32_t prod = s * l.ctx.expandedTables[nTable][k];
                want[l.ctx.zigzag[k]] =
                    int16_t(int16_t(uint16_t(uint32_t(prod))) >> shifts[nTable]);
            }
            EXPECT_EQ(
                std::vector<int16_t>(l.coeffs.begin() + b * 64, l.coeffs.begin() + (b + 1) * 64),
                want)
                << nStep << " block " << b;
        }
    }
}

// The sparse dequantisation (the non-zero coefficients with their places)
// gives the blocks and the result of the dense one: every layout, the folded
// and the plain scale, DC prediction on and off, a permutation, an order that
// names some positions twice, and coefficients from none to all non-zero.
TEST(CodecPicture, SparseDequantizeMatchesDense) {
    const struct {
        uint32_t sampling, blocks;
    } layouts[] = {{VSL_SAMPLING_HALF_COLOR, 6},
                   {VSL_SAMPLING_HALF_COLOR, 10},
                   {VSL_SAMPLING_FULL_COLOR, 12},
                   {VSL_SAMPLING_FULL_COLOR, 16}};
    std::mt19937 rng(29);
    for (uint32_t word : {0u, kMmx, kAll}) {
        ProcessorWord processor(word);
        for (const auto& lay : layouts) {
            for (uint32_t nFlags : {0u, uint32_t(VSL_CODEC_FOLDED_SCALE)}) {
                for (int nOrder = 0; nOrder < 3; ++nOrder) {
                    // The density is the share of places drawn, in percent: none, a few, some and
                    // all. DC prediction is switched on by the odd one, 1, where most groups have
                    // DC values of 0 to predict from.
                    for (uint32_t nDensity : {0u, 1u, 8u, 100u}) {
                        Lossy dense(lay.sampling, lay.blocks), sparse(lay.sampling, lay.blocks);
                        for (Lossy* l : {&dense, &sparse}) {
                            l->ctx.nFlags = nFlags;
                            l->ctx.nDCPrediction = nDensity % 2;
                            for (int k = 0; k < 64; ++k)
                                l->ctx.zigzag[k] = uint8_t(nOrder == 0   ? kZigzagOrder[k]
                                                           : nOrder == 1 ? (k * 5) % 64
                                                                         : k / 2);
                        }
                        // Both contexts start with the same random contents. Where the order names
                        // a position, a zero coefficient has to overwrite them although the sparse
                        // form has no entry for it; elsewhere they stay.
                        for (size_t i = 0; i < dense.coeffs.size(); ++i)
                            dense.coeffs[i] = sparse.coeffs[i] = int16_t(rng());
                        std::vector<int8_t> in(64 * lay.blocks);
                        // The places of a macroblock start at a multiple of its size, as they do
                        // in a list that runs on over several macroblocks. The kernel is given the
                        // base and subtracts it.
                        const uint32_t nBase = 64 * lay.blocks * (rng() % 5);
                        std::vector<uint32_t> entries;
                        for (size_t i = 0; i < in.size(); ++i) {
                            // Half the values are from the whole 8-bit range and half from -3 to
                            // 3. A value drawn as 0 is left out of the entries, so even the full
                            // density may have gaps.
                            if (rng() % 100 < nDensity)
                                in[i] = int8_t(rng() % 2 ? rng() : rng() % 7 - 3);
                            // An entry is the place shifted up by 8 with the value in the low
                            // byte. At base 768, the value -2 at place 5 is (773 << 8) | 0xFE.
                            // Entries are written in ascending order of place.
                            if (in[i] != 0)
                                entries.push_back(uint32_t((nBase + i) << 8) | uint8_t(in[i]));
                        }
                        const int32_t q0 = int32_t(rng() % 20) - 8, q1 = int32_t(rng() % 20) - 8;
                        const std::string where =
                            std::to_string(word) + " " + std::to_string(lay.blocks) + " " +
                            std::to_string(nFlags) + " order " + std::to_string(nOrder) +
                            " density " + std::to_string(nDensity);
                        ASSERT_EQ(vslDequantizeMacroblock(&dense.ctx, in.data(), q0, q1), 0)
                            << where;
                        ASSERT_EQ(
                            vslDequantizeMacroblockSparse(&sparse.ctx, entries.data(),
                                                          uint32_t(entries.size()), nBase, q0, q1),
                            0)
                            << where;
                        // The whole coefficient array is compared, including the positions the
                        // order never names.
                        ASSERT_EQ(dense.coeffs, sparse.coeffs) << where;
                    }
                }
            }
        }
    }
}

// Dequantising and transforming in one pass gives the blocks and result of
// the sparse dequantisation followed by the transform of every block, for
// every processor word, layout, table form and transform flag: zigzags that
// name every position (also with the DC value away from position 0), that do
// not, or that name a position past 63; macro blocks with no coefficient, DC
// values alone (every saturation of the flat transform), sparse and dense
// ones; blocks that do not lie one after another, a missing block and places
// outside the macro block (the stale blocks are transformed then).
TEST(CodecPicture, DequantizeAndTransformInOnePassMatchesTheTwoSteps) {
    struct Wide {
        explicit Wide(bool bOn) { vslSetPictureWideKernelsForTesting(bOn); }
        ~Wide() { vslSetPictureWideKernelsForTesting(true); }
    };
    // The plane count is listed because Lossy would give the grey layouts of four blocks 3 planes.
    const struct {
        uint32_t sampling, blocks, planes;
    } layouts[] = {{VSL_SAMPLING_HALF_COLOR, 6, 3},  {VSL_SAMPLING_HALF_COLOR, 10, 4},
                   {VSL_SAMPLING_FULL_COLOR, 12, 3}, {VSL_SAMPLING_FULL_COLOR, 16, 4},
                   {VSL_SAMPLING_HALF_COLOR, 4, 1},  {VSL_SAMPLING_FULL_COLOR, 4, 1}};
    // The loops run over these values in order, and the remainder by 2 switches DC prediction,
    // which is thus on for kDCOnly, kSparse and kDense.
    enum Density { kNone, kDCOnly, kBigDC, kSparse, kMid, kDense };
    enum Layout { kContiguous, kReversed, kMissing, kOutside };
    std::mt19937 rng(2072);
    for (uint32_t word : {0u, kMmx, kAll}) {
        ProcessorWord processor(word);
        for (bool bWide : {true, false}) {
            if (!bWide && word != kAll)
                continue;  // the wide forms are only taken with SSE2
            Wide wide(bWide);
            for (const auto& lay : layouts) {
                for (uint32_t nFlags : {0u, uint32_t(VSL_CODEC_FOLDED_SCALE)}) {
                    for (uint32_t nTransform :
                         {uint32_t(VSL_CODEC_INTEGER_TRANSFORM), 0u,
                          uint32_t(VSL_CODEC_INTEGER_TRANSFORM | VSL_CODEC_LOW_FREQUENCY)}) {
                        // The orders are the true zigzag, a permutation that keeps the DC value at
                        // 0, one that moves it to position 3, one that names half the positions
                        // twice, and one with the index 64 in it, which is refused.
                        for (int nOrder = 0; nOrder < 5; ++nOrder) {
                            for (int nDensity = kNone; nDensity <= kDense; ++nDensity) {
                                for (int nLayout = kContiguous; nLayout <= kOutside; ++nLayout) {
                                    // The unusual layouts are tried with one order and density
                                    // only, which keeps the number of combinations down.
                                    if (nLayout != kContiguous && (nOrder != 0 || nDensity != kMid))
                                        continue;
                                    Lossy two(lay.sampling, lay.blocks),
                                        one(lay.sampling, lay.blocks);
                                    for (Lossy* l : {&two, &one}) {
                                        l->ctx.nPlanes = lay.planes;
                                        l->ctx.nFlags = nFlags;
                                        l->ctx.nDCPrediction = nDensity % 2;
                                        for (int k = 0; k < 64; ++k)
                                            l->ctx.zigzag[k] =
                                                uint8_t(nOrder == 0   ? kZigzagOrder[k]
                                                        : nOrder == 1 ? (k * 5) % 64
                                                        : nOrder == 2 ? (k * 5 + 3) % 64
                                                        : nOrder == 3 ? k / 2
                                                                      : (k == 9 ? 64 : k));
                                        if (nLayout == kReversed)
                                            for (uint32_t b = 0; b < lay.blocks; ++b)
                                                l->ctx.pBlocks[b] =
                                                    l->coeffs.data() + (lay.blocks - 1 - b) * 64;
                                        if (nLayout == kMissing)
                                            l->ctx.pBlocks[lay.blocks - 1] = nullptr;
                                    }
                                    // The stale contents matter: when the macroblock is refused
                                    // they are what gets transformed, and both ways must then
                                    // agree.
                                    for (size_t i = 0; i < two.coeffs.size(); ++i)
                                        two.coeffs[i] = one.coeffs[i] = int16_t(rng());
                                    const uint32_t nTotal = 64 * lay.blocks;
                                    const uint32_t nBase = nTotal * (rng() % 5);
                                    // For kDCOnly and kBigDC the share is 0, so no coefficient
                                    // after the DC values is drawn.
                                    const uint32_t nPercent = nDensity == kSparse  ? 2
                                                              : nDensity == kMid   ? 10
                                                              : nDensity == kDense ? 100
                                                                                   : 0;
                                    std::vector<uint32_t> entries;
                                    // The first places, one for each block, are the DC values; the
                                    // rest follow coefficient by coefficient. Large DC values lie
                                    // within 3 of the ends of the 8-bit range.
                                    for (uint32_t i = 0; i < nTotal; ++i) {
                                        int8_t v = 0;
                                        if (i < lay.blocks && nDensity == kBigDC)
                                            v = int8_t(rng() % 2 ? 127 - rng() % 4
                                                                 : -128 + rng() % 4);
                                        else if (i < lay.blocks && nDensity != kNone)
                                            v = int8_t(rng() % 2 ? rng() : rng() % 7 - 3);
                                        else if (rng() % 100 < nPercent)
                                            v = int8_t(rng() % 2 ? rng() : rng() % 7 - 3);
                                        if (v != 0)
                                            entries.push_back(((nBase + i) << 8) | uint8_t(v));
                                    }
                                    // The place just after the macroblock's last one, so the
                                    // entries before it are valid and only this one is a reason to
                                    // refuse.
                                    if (nLayout == kOutside)
                                        entries.push_back((nBase + nTotal) << 8 | 1);
                                    // Large DC values get scales from 13 to 20, so the products
                                    // reach the limits of 16 bits; the others use -8 to 11.
                                    const int32_t q0 = nDensity == kBigDC ? 13 + int32_t(rng() % 8)
                                                                          : int32_t(rng() % 20) - 8;
                                    const int32_t q1 = nDensity == kBigDC ? 13 + int32_t(rng() % 8)
                                                                          : int32_t(rng() % 20) - 8;
                                    const std::string where =
                                        std::to_string(word) + (bWide ? " wide " : " narrow ") +
                                        std::to_string(lay.blocks) + " flags " +
                                        std::to_string(nFlags) + " transform " +
                                        std::to_string(nTransform) + " order " +
                                        std::to_string(nOrder) + " density " +
                                        std::to_string(nDensity) + " layout " +
                                        std::to_string(nLayout);
                                    const int32_t nTwo = vslDequantizeMacroblockSparse(
                                        &two.ctx, entries.data(), uint32_t(entries.size()), nBase,
                                        q0, q1);
                                    // The transform runs even if the dequantisation was refused,
                                    // and skips only a missing block. The single pass has to leave
                                    // the same contents in that case.
                                    for (uint32_t b = 0; b < lay.blocks; ++b)
                                        if (two.ctx.pBlocks[b] != nullptr)
                                            vslInverseDCT8x8(two.ctx.pBlocks[b], nTransform);
                                    const int32_t nOne = vslDequantizeTransformSparse(
                                        &one.ctx, entries.data(), uint32_t(entries.size()), nBase,
                                        q0, q1, nTransform);
                                    // The results are compared before the blocks, and the next
                                    // check fixes them to 3 or 0, so two forms that wrongly agreed
                                    // on a refusal would still fail.
                                    ASSERT_EQ(nOne, nTwo) << where;
                                    const bool bRefused =
                                        nLayout == kMissing || nLayout == kOutside || nOrder == 4;
                                    ASSERT_EQ(nOne, bRefused ? 3 : 0) << where;
                                    ASSERT_EQ(one.coeffs, two.coeffs) << where;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    Lossy l(VSL_SAMPLING_HALF_COLOR, 6);
    // A null list is refused when it claims to have an entry, and a null context even when the
    // list is empty.
    EXPECT_EQ(vslDequantizeTransformSparse(&l.ctx, nullptr, 1, 0, 0, 0, 0), 3);
    EXPECT_EQ(vslDequantizeTransformSparse(nullptr, nullptr, 0, 0, 0, 0, 0), 3);
}

TEST(CodecPicture, SparseDequantizeRefusesWhatDoesNotFit) {
    // Places outside the macro block (below its base or past its end), a
    // layout or zigzag the dense form refuses, a missing block: 3, and the
    // blocks are left as they were.
    const std::vector<uint32_t> inside = {(640u << 8) | 5, (700u << 8) | 0xFE};
    const std::vector<uint32_t> below = {(639u << 8) | 5};
    // Six blocks have 384 places, so 640 + 384 is the first one outside. The valid entry before it
    // must not be applied either, which requires checking the list before storing.
    const std::vector<uint32_t> past = {(640u << 8) | 5, ((640u + 384) << 8) | 1};
    struct Case {
        const char* name;
        const std::vector<uint32_t>* entries;
        uint32_t blocks;
        bool badZigzag, missing;
    };
    const Case cases[] = {
        {"below", &below, 6, false, false},         {"past", &past, 6, false, false},
        {"layout", &inside, 12, false, false},      {"zigzag", &inside, 6, true, false},
        {"missing block", &inside, 6, false, true},
    };
    for (const Case& c : cases) {
        Lossy l(VSL_SAMPLING_HALF_COLOR, c.blocks);
        l.ctx.nFlags = VSL_CODEC_FOLDED_SCALE;
        if (c.badZigzag)
            l.ctx.zigzag[9] = 64;
        // A fixed value that no refused call may change, compared over the whole array below.
        for (auto& v : l.coeffs)
            v = 77;
        // Only the pointer is cleared. The coefficients of block 3 still exist and are compared
        // with the others.
        if (c.missing)
            l.ctx.pBlocks[3] = nullptr;
        EXPECT_EQ(vslDequantizeMacroblockSparse(&l.ctx, c.entries->data(),
                                                uint32_t(c.entries->size()), 640, 2, 3),
                  3)
            << c.name;
        EXPECT_EQ(l.coeffs, std::vector<int16_t>(l.coeffs.size(), 77)) << c.name;
    }
    Lossy l(VSL_SAMPLING_HALF_COLOR, 6);
    EXPECT_EQ(vslDequantizeMacroblockSparse(&l.ctx, nullptr, 1, 0, 0, 0), 3);
    // An empty list needs no entries to read, so null is accepted and the macroblock is
    // dequantised as all zeros.
    EXPECT_EQ(vslDequantizeMacroblockSparse(&l.ctx, nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(vslDequantizeMacroblockSparse(nullptr, inside.data(), 2, 640, 0, 0), 3);
}

// The macroblock layouts the straight conversions take: grey, colour at half
// and full resolution, each with and without alpha blocks.
namespace {
struct CodecPictureLayout {
    uint32_t nSampling, nBlocks, nPlanes;
};
// The last layout has four planes but only 12 blocks, so there is no alpha block to read although
// the plane count suggests one.
const CodecPictureLayout kCodecPictureLayouts[] = {
    {VSL_SAMPLING_HALF_COLOR, 4, 1},  {VSL_SAMPLING_FULL_COLOR, 4, 1},
    {VSL_SAMPLING_HALF_COLOR, 6, 3},  {VSL_SAMPLING_HALF_COLOR, 10, 4},
    {VSL_SAMPLING_FULL_COLOR, 12, 3}, {VSL_SAMPLING_FULL_COLOR, 16, 4},
    {VSL_SAMPLING_FULL_COLOR, 12, 4},
};
}  // namespace

// A macroblock converted straight from its blocks gives the pixels of the
// interleave (colour repeated) and the conversion, for every layout, partial
// widths and line counts, and samples past every saturation; sizes above 16
// and layouts that do not fit are refused.
TEST(CodecPicture, MacroblockToRGBMatchesInterleaveAndConvert) {
    std::mt19937 rng(41);
    for (const CodecPictureLayout& lay : kCodecPictureLayouts) {
        for (int nCase = 0; nCase < 60; ++nCase) {
            Lossy l(lay.nSampling, lay.nBlocks);
            l.ctx.nPlanes = lay.nPlanes;
            // The values run from -nRange / 2 to 3 * nRange / 2, so -200 to 600 in every third
            // case and -100 to 300 otherwise. Luma passes both of its limits in each.
            const int32_t nRange = nCase % 3 == 0 ? 400 : 200;
            for (auto& v : l.coeffs)
                v = int16_t(int32_t(rng() % uint32_t(2 * nRange + 1)) - nRange / 2);
            // The first 16 cases have the full width and 1 to 16 lines in turn; the later ones
            // draw both sizes at random.
            const uint32_t nWidth = nCase < 16 ? 16 : 1 + rng() % 16;
            const uint32_t nLines = nCase < 16 ? 1 + uint32_t(nCase) : 1 + rng() % 16;
            std::vector<uint8_t> mb(1024);
            l.ctx.pMacroblocks = mb.data();
            l.ctx.nMacroblocksPerRow = 1;
            l.ctx.nMacroblockRows = 1;
            // The straight conversion repeats colour, so the interleave is asked to do the same.
            // The smoothing of the SSE form would give other pixels.
            ASSERT_EQ(vslInterleaveMacroblock(&l.ctx, 0, 0, VSL_CODEC_REPEAT_COLOR), 0);
            const intptr_t nStride = 80;
            // The fill value shows writes outside the picture: a line has 80 bytes and at most 64
            // belong to pixels.
            std::vector<uint8_t> want(16 * nStride, 0x33), got(16 * nStride, 0x33);
            l.ctx.pPicture = want.data();
            l.ctx.nPictureStride = int32_t(nStride);
            l.ctx.nPictureWidth = int32_t(nWidth);
            l.ctx.nPictureHeight = int32_t(nLines);
            l.ctx.nPictureBytesPerPixel = 4;
            // The integer flag selects the clamped conversion under whatever processor word is in
            // force, which is what the straight form is compared with.
            ASSERT_EQ(vslConvertYUVToRGB(&l.ctx, VSL_CODEC_INTEGER_TRANSFORM), 0);
            ASSERT_EQ(vslConvertMacroblockToRGB(&l.ctx, got.data(), nStride, nWidth, nLines), 0);
            ASSERT_EQ(got, want) << lay.nBlocks << " blocks, " << lay.nPlanes << " planes, "
                                 << nWidth << " x " << nLines;
        }
    }
    Lossy l(VSL_SAMPLING_HALF_COLOR, 6);
    // The buffer has room for 17 lines and a 17th pixel, so the calls below are refused for the
    // size itself.
    std::vector<uint8_t> out(17 * 80);
    EXPECT_EQ(vslConvertMacroblockToRGB(&l.ctx, out.data(), 80, 17, 16), 3);
    EXPECT_EQ(vslConvertMacroblockToRGB(&l.ctx, out.data(), 80, 16, 17), 3);
    EXPECT_EQ(vslConvertMacroblockToRGB(&l.ctx, nullptr, 80, 16, 16), 3);
    // The layout takes 6 or 10 blocks with colour at half resolution, and 7 fits neither.
    l.ctx.nBlocksPerMacroblock = 7;
    EXPECT_EQ(vslConvertMacroblockToRGB(&l.ctx, out.data(), 80, 16, 16), 3);
}

// The AVX2 forms of the straight conversion and of the added differences
// (whole rows of 16 pixels) give the SSE2 forms' pixels for every layout,
// with samples across the whole 16-bit range (every clamp), pixels of every
// value and every line count.
TEST(CodecPicture, WideMacroblockToRGBGivesTheSameBits) {
    std::mt19937 rng(43);
    for (const CodecPictureLayout& lay : kCodecPictureLayouts) {
        for (int nCase = 0; nCase < 40; ++nCase) {
            Lossy l(lay.nSampling, lay.nBlocks);
            l.ctx.nPlanes = lay.nPlanes;
            const int32_t nRange = nCase % 2 ? 32767 : 300;
            // Every fifth case uses only the two end values of 16 bits; the others alternate
            // between the full range and -300 to 300.
            for (auto& v : l.coeffs)
                v = nCase % 5 == 4 ? int16_t(rng() % 2 ? 32767 : -32768)
                                   : int16_t(int32_t(rng() % uint32_t(2 * nRange + 1)) - nRange);
            const uint32_t nLines = 1 + uint32_t(nCase) % 16;
            std::vector<uint8_t> wide(16 * 64, 0x33), narrow(16 * 64, 0x33);
            // The first call runs with the wide kernels on, the second with them off. Width 16 is
            // used throughout because the wide forms work on whole rows.
            ASSERT_EQ(vslConvertMacroblockToRGB(&l.ctx, wide.data(), 64, 16, nLines), 0);
            vslSetPictureWideKernelsForTesting(false);
            // The result is kept and checked only after the wide kernels are on again. A failing
            // ASSERT leaves the test at once and would keep them off for the tests that follow.
            const int32_t nNarrow =
                vslConvertMacroblockToRGB(&l.ctx, narrow.data(), 64, 16, nLines);
            vslSetPictureWideKernelsForTesting(true);
            ASSERT_EQ(nNarrow, 0);
            ASSERT_EQ(wide, narrow)
                << lay.nBlocks << " blocks, " << lay.nPlanes << " planes, " << nLines << " lines";
            // Added to pixels of every value.
            for (auto& v : wide)
                v = uint8_t(rng());
            // The added form reads the picture as well as writing it, so both calls must start
            // from the same pixels.
            narrow = wide;
            ASSERT_EQ(vslAddMacroblockToRGB(&l.ctx, wide.data(), 64, 16, nLines), 0);
            vslSetPictureWideKernelsForTesting(false);
            const int32_t nAdded = vslAddMacroblockToRGB(&l.ctx, narrow.data(), 64, 16, nLines);
            vslSetPictureWideKernelsForTesting(true);
            ASSERT_EQ(nAdded, 0);
            ASSERT_EQ(wide, narrow) << "added: " << lay.nBlocks << " blocks, " << lay.nPlanes
                                    << " planes, " << nLines << " lines";
        }
    }
}

// Differences added straight from a macroblock's blocks give the pixels of
// the signed interleave (colour repeated) and the added conversion, for every
// layout (four planes without alpha blocks included), partial widths and
// line counts, and samples and pixels past every clamp.
TEST(CodecPicture, MacroblockAddMatchesInterleaveAndAdd) {
    const CodecPictureLayout layouts[] = {
        {VSL_SAMPLING_HALF_COLOR, 4, 1},  {VSL_SAMPLING_HALF_COLOR, 6, 3},
        {VSL_SAMPLING_HALF_COLOR, 10, 4}, {VSL_SAMPLING_HALF_COLOR, 6, 4},
        {VSL_SAMPLING_FULL_COLOR, 12, 3}, {VSL_SAMPLING_FULL_COLOR, 16, 4},
        {VSL_SAMPLING_FULL_COLOR, 12, 4},
    };
    std::mt19937 rng(43);
    for (const CodecPictureLayout& lay : layouts) {
        for (int nCase = 0; nCase < 60; ++nCase) {
            Lossy l(lay.nSampling, lay.nBlocks);
            l.ctx.nPlanes = lay.nPlanes;
            // Values from -200 to 200 pass the limits of a signed byte, to which differences are
            // clamped before they are added.
            for (auto& v : l.coeffs)
                v = int16_t(int32_t(rng() % 401) - 200);
            const uint32_t nWidth = nCase < 16 ? 16 : 1 + rng() % 16;
            const uint32_t nLines = nCase < 16 ? 1 + uint32_t(nCase) : 1 + rng() % 16;
            std::vector<uint8_t> mb(1024);
            l.ctx.pMacroblocks = mb.data();
            l.ctx.nMacroblocksPerRow = 1;
            l.ctx.nMacroblockRows = 1;
            // Differences have a sign, so luma and alpha must be packed as signed bytes too.
            // Without that flag a negative luma difference would become 0.
            ASSERT_EQ(
                vslInterleaveMacroblock(
                    &l.ctx, 0, 0, uint32_t(VSL_CODEC_REPEAT_COLOR) | VSL_CODEC_SIGNED_SAMPLES),
                0);
            const intptr_t nStride = 80;
            std::vector<uint8_t> want(16 * nStride);
            for (auto& v : want)
                v = uint8_t(rng());
            // Both pictures start with the same random pixels, and the comparison covers the bytes
            // beyond the width and below the last line, which must not change.
            std::vector<uint8_t> got = want;
            l.ctx.pPicture = want.data();
            l.ctx.nPictureStride = int32_t(nStride);
            l.ctx.nPictureWidth = int32_t(nWidth);
            l.ctx.nPictureHeight = int32_t(nLines);
            l.ctx.nPictureBytesPerPixel = 4;
            ASSERT_EQ(vslAddYUVToRGB(&l.ctx), 0);
            ASSERT_EQ(vslAddMacroblockToRGB(&l.ctx, got.data(), nStride, nWidth, nLines), 0);
            ASSERT_EQ(got, want) << lay.nBlocks << " blocks, " << lay.nPlanes << " planes, "
                                 << nWidth << " x " << nLines;
        }
    }
    Lossy l(VSL_SAMPLING_FULL_COLOR, 12);
    std::vector<uint8_t> out(17 * 80);
    EXPECT_EQ(vslAddMacroblockToRGB(&l.ctx, out.data(), 80, 17, 16), 3);
    EXPECT_EQ(vslAddMacroblockToRGB(&l.ctx, out.data(), 80, 16, 17), 3);
    // Six blocks belong to colour at half resolution, while this context says full resolution, so
    // the layout is refused.
    l.ctx.nBlocksPerMacroblock = 6;
    EXPECT_EQ(vslAddMacroblockToRGB(&l.ctx, out.data(), 80, 16, 16), 3);
}
