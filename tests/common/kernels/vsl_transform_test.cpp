/*
 * Checks the cosine transforms and the sample conversions against slow references worked out in
 * double precision or one value at a time. The parameterised tests share one global, the
 * processor-type word: the fixture saves it, sets it to pick the plain or the SSE code and puts it
 * back, so the same expectations hold for both. Tests outside the fixture build the cosine tables
 * themselves before they use them. The transforms take their size as a power of two, and the step
 * belongs to the coefficient array, not to the samples.
 */
#include "common/kernels/vsl_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/kernels/vsl_processor.h"
#include "common/kernels/vsl_processor_internal.h"

namespace {

// Runs a test once with the plain and once with the SSE variants, restoring
// the processor-type word afterwards.
struct VariantCase {
    const char* szName;
    bool bSse;
};

void PrintTo(const VariantCase& c, std::ostream* os) {
    *os << c.szName;
}

const VariantCase kVariants[] = {{"Plain", false}, {"SSE", true}};

class TransformTest : public testing::TestWithParam<VariantCase> {
protected:
    void SetUp() override {
        // Saved before anything can fail: GoogleTest runs TearDown even after a fatal failure in
        // SetUp, and it would otherwise write the initial 0 back.
        m_nSaved = vslEnabledProcessorType;
        vslBuildCosineTables();
        vslEnabledProcessorType = GetParam().bSse ? vslProbeProcessorType() : 0;
        // A processor without SSE fails the SSE case here, before the body, instead of running the
        // plain code twice under two names.
        ASSERT_EQ((vslEnabledProcessorType & VSL_PROCESSOR_SSE) != 0, GetParam().bSse);
    }
    void TearDown() override { vslEnabledProcessorType = m_nSaved; }

    uint32_t m_nSaved = 0;
};

const double kPi = 3.14159265358979323846;

// Direct evaluation of the sums in double precision, with a table of the
// cosines of multiples of pi / 2N.
struct DirectDCT {
    // The cosine of i * pi / 2N repeats after 4N steps, so 4N entries cover every angle. For N 4
    // that is 16 entries, pi / 8 apart.
    explicit DirectDCT(size_t n) : m_n(n), m_cos(4 * n) {
        for (size_t i = 0; i < 4 * n; ++i) {
            m_cos[i] = std::cos(static_cast<double>(i) * kPi / (2.0 * static_cast<double>(n)));
        }
    }
    // Reducing the whole-number product keeps the angle exact. For N 4, j 3 and k 3 the product 21
    // becomes 5, and cos(21 pi / 8) equals cos(5 pi / 8).
    double Cos(size_t j, size_t k) const { return m_cos[((2 * j + 1) * k) % (4 * m_n)]; }
    std::vector<double> Forward(const std::vector<float>& x) const {
        std::vector<double> out(m_n);
        for (size_t k = 0; k < m_n; ++k) {
            double s = 0;
            for (size_t j = 0; j < m_n; ++j) {
                s += x[j] * Cos(j, k);
            }
            out[k] = k == 0 ? s / 2 : s;
        }
        return out;
    }
    // Neither direction divides by the size. Forward halves coefficient 0, so this plain sum,
    // applied to its result, gives each sample times N / 2.
    std::vector<double> Inverse(const std::vector<float>& X) const {
        std::vector<double> out(m_n);
        for (size_t j = 0; j < m_n; ++j) {
            double s = 0;
            for (size_t k = 0; k < m_n; ++k) {
                s += X[k] * Cos(j, k);
            }
            out[j] = s;
        }
        return out;
    }
    size_t m_n;
    std::vector<double> m_cos;
};

std::vector<float> RandomSamples(size_t n, uint32_t nSeed) {
    std::mt19937 rng(nSeed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& f : v) {
        f = dist(rng);
    }
    return v;
}

// Size 2 means 2^2 = 4 points. Four ones add up to 4, halved to 2 for coefficient 0, while the
// cosines of the other rows cancel. Going back, only the constant term is left, so each sample is
// 2, which is 1 * N / 2.
TEST_P(TransformTest, FourOnesAndTheirInverse) {
    float src[4] = {1, 1, 1, 1}, work[4], out[4];
    ASSERT_EQ(vslForwardDCT(out, 1, src, work, 2), 1);
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 0.0f);
    float coeffs[4] = {2, 0, 0, 0}, back[4];
    ASSERT_EQ(vslInverseDCT(back, coeffs, 1, work, 2), 1);
    for (float f : back) {
        EXPECT_EQ(f, 2.0f);
    }
}

TEST_P(TransformTest, FirstUnitImpulse) {
    float src[4] = {1, 0, 0, 0}, work[4], out[4];
    ASSERT_EQ(vslForwardDCT(out, 1, src, work, 2), 1);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[1], static_cast<float>(std::cos(kPi / 8)));
    EXPECT_FLOAT_EQ(out[2], static_cast<float>(std::cos(kPi / 4)));
    EXPECT_FLOAT_EQ(out[3], static_cast<float>(std::cos(3 * kPi / 8)));
}

TEST_P(TransformTest, EverySizeMatchesTheDirectSums) {
    for (int n = 2; n <= 12; ++n) {
        const size_t nCount = size_t{1} << n;
        const DirectDCT direct(nCount);
        const std::vector<float> x = RandomSamples(nCount, static_cast<uint32_t>(n));
        const std::vector<double> expected = direct.Forward(x);
        const std::vector<double> expectedInverse = direct.Inverse(x);
        // The doubling recurrence on the odd outputs carries the rounding of
        // the single-precision cosine factors along, so the error grows about
        // linearly with N on values of order sqrt(N).
        const double dTolerance = 1e-6 + 2e-7 * static_cast<double>(nCount);
        // With step 3 two gap elements follow each coefficient and must keep their 123. The source
        // is copied anew for each step, so nothing a call leaves in it reaches the next pass.
        for (int32_t nStep : {1, 3}) {
            std::vector<float> src = x, work(nCount), out(nCount * nStep, 123.0f);
            ASSERT_EQ(vslForwardDCT(out.data(), nStep, src.data(), work.data(), n), 1);
            double dWorst = 0;
            for (size_t k = 0; k < nCount; ++k) {
                dWorst = std::max(dWorst, std::fabs(out[k * nStep] - expected[k]));
                for (int32_t s = 1; s < nStep; ++s) {
                    ASSERT_EQ(out[k * nStep + s], 123.0f) << "gap written, N " << nCount;
                }
            }
            EXPECT_LE(dWorst, dTolerance) << "forward N " << nCount << " step " << nStep;

            // The inverse is fed the random values, not the forward result, so an error in one
            // direction cannot hide one in the other. Reading with a wrong step would bring the
            // 77s into the sums.
            std::vector<float> coeffs(nCount * nStep, 77.0f), back(nCount);
            for (size_t k = 0; k < nCount; ++k) {
                coeffs[k * nStep] = x[k];
            }
            ASSERT_EQ(vslInverseDCT(back.data(), coeffs.data(), nStep, work.data(), n), 1);
            dWorst = 0;
            for (size_t j = 0; j < nCount; ++j) {
                dWorst = std::max(dWorst, std::fabs(back[j] - expectedInverse[j]));
            }
            EXPECT_LE(dWorst, dTolerance) << "inverse N " << nCount << " step " << nStep;
        }
    }
}

TEST_P(TransformTest, RoundTripScalesByHalfTheSize) {
    for (int n : {2, 5, 6, 10}) {
        const size_t nCount = size_t{1} << n;
        const std::vector<float> x = RandomSamples(nCount, 7);
        std::vector<float> src = x, work(nCount), coeffs(nCount), back(nCount);
        ASSERT_EQ(vslForwardDCT(coeffs.data(), 1, src.data(), work.data(), n), 1);
        ASSERT_EQ(vslInverseDCT(back.data(), coeffs.data(), 1, work.data(), n), 1);
        for (size_t i = 0; i < nCount; ++i) {
            // At N 1024 a sample of 0.5 comes back as 256, with about 0.01 allowed.
            EXPECT_NEAR(back[i], x[i] * nCount / 2.0, 1e-5 * nCount) << i;
        }
    }
}

TEST_P(TransformTest, UnsupportedSizesAndStepsWriteNothing) {
    // 8192 is 2^13, so a transform that took size 13 by mistake would stay inside the buffers and
    // show up as a changed 5.
    std::vector<float> src(8192, 1.0f), work(8192), out(8192, 5.0f);
    for (int n : {-1, 0, 1, 13, 30}) {
        EXPECT_EQ(vslForwardDCT(out.data(), 1, src.data(), work.data(), n), 0) << n;
        EXPECT_EQ(vslInverseDCT(out.data(), src.data(), 1, work.data(), n), 0) << n;
    }
    EXPECT_EQ(vslForwardDCT(out.data(), 0, src.data(), work.data(), 3), 0);
    EXPECT_EQ(vslInverseDCT(out.data(), src.data(), -1, work.data(), 3), 0);
    for (float f : out) {
        ASSERT_EQ(f, 5.0f);
    }
}

// ---------------------------------------------------------------------------
// Conversions

TEST_P(TransformTest, FloatToUint8RoundsTiesToEvenAndClamps) {
    // 0.5 goes to 0 and 1.5 to 2, where rounding halves up would give 1 for the first. 254.6
    // rounds to 255 within the range, while -0.6 and 300 need the clamp.
    const float src[] = {-0.6f, 0.5f, 1.5f, 254.6f, 300.0f};
    uint8_t out[5];
    vslFloatToUint8(out, src, 5);
    EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{0, 0, 2, 255, 255}));
}

TEST_P(TransformTest, FloatToInt8Clamps) {
    // 127.5 is a tie whose even neighbour, 128, does not fit in int8_t, so the limit has to win
    // over the rounding.
    const float src[] = {-200.0f, 127.5f};
    int8_t out[2];
    vslFloatToInt8(out, src, 2);
    EXPECT_EQ(out[0], -128);
    EXPECT_EQ(out[1], 127);
}

TEST_P(TransformTest, FloatToInt16WithAStepLeavesTheGaps) {
    const float src[] = {1.5f, -2.5f, 40000.0f, -40000.0f, 3.49f, 0.5f, -0.5f, 7.0f, 32767.5f};
    int16_t out[18];
    for (int16_t& s : out) {
        s = 0x1234;
    }
    vslFloatToInt16(out, 2, src, 9);
    const int16_t expected[] = {2, -2, 32767, -32768, 3, 0, 0, 7, 32767};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(out[2 * i], expected[i]) << i;
        EXPECT_EQ(out[2 * i + 1], 0x1234) << i;
    }
}

// Every conversion against a scalar reference over counts around the block
// size, with guard elements around the destination that must stay untouched.
TEST_P(TransformTest, ConversionsMatchAScalarReference) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-40000.0f, 40000.0f);
    std::vector<float> values;
    // 1e30 and the infinities do not fit in a 32-bit integer, so a conversion to one before
    // clamping could end at the wrong limit. The NaN has index 16: a count of 23 puts it in the
    // seven samples after two groups of eight, a count of 64 in a full group.
    for (float f : {0.5f, 1.5f, 2.5f, -0.5f, -1.5f, 127.5f, 128.5f, -128.5f, 255.5f, 254.5f,
                    -32768.5f, 32766.5f, 1e30f, -1e30f, std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), std::nanf("")}) {
        values.push_back(f);
    }
    std::uniform_real_distribution<float> small(-300.0f, 300.0f);
    while (values.size() < 64) {
        values.push_back(values.size() % 2 ? dist(rng) : small(rng));
    }
    auto round = [](double d) { return std::nearbyint(d); };
    auto clampRound = [&](float f, double lo, double hi) -> long {
        // NaN counts as the low limit and needs its own test: std::max(NaN, lo) returns its first
        // argument, and the cast to long would then be undefined.
        double d = std::isnan(f) ? lo : f;
        d = std::min(std::max(d, lo), hi);
        return static_cast<long>(round(d));
    };
    for (uint32_t nCount : {0u, 1u, 7u, 8u, 9u, 16u, 23u, 64u}) {
        // One guard sits on each side of the destination. Starting at element 1 also moves the
        // output off the start of the allocation, and with a count of 0 only the guards are left.
        std::vector<uint8_t> u8(nCount + 2, 0xEE);
        vslFloatToUint8(u8.data() + 1, values.data(), nCount);
        std::vector<int8_t> s8(nCount + 2, 0x55);
        vslFloatToInt8(s8.data() + 1, values.data(), nCount);
        std::vector<int16_t> s16(nCount + 2, 0x5555);
        vslFloatToInt16(s16.data() + 1, 1, values.data(), nCount);
        // Two channels interleaved: the values and the values reversed.
        std::vector<float> second(values.rbegin(), values.rbegin() + nCount);
        std::vector<int16_t> pairs(2 * nCount + 2, 0x5555);
        vslFloatPairToInt16(pairs.data() + 1, values.data(), second.data(), nCount);
        ASSERT_EQ(pairs.front(), 0x5555);
        ASSERT_EQ(pairs.back(), 0x5555);
        for (uint32_t i = 0; i < nCount; ++i) {
            // The front guard shifts the pairs by one, so the first channel is at the odd indices.
            // second[i] is values[63 - i], so only the count of 64 brings the special values into
            // the second channel.
            EXPECT_EQ(pairs[2 * i + 1], clampRound(values[i], -32768, 32767)) << values[i];
            EXPECT_EQ(pairs[2 * i + 2], clampRound(second[i], -32768, 32767)) << second[i];
        }
        ASSERT_EQ(u8.front(), 0xEE);
        ASSERT_EQ(u8.back(), 0xEE);
        ASSERT_EQ(s8.front(), 0x55);
        ASSERT_EQ(s8.back(), 0x55);
        ASSERT_EQ(s16.front(), 0x5555);
        ASSERT_EQ(s16.back(), 0x5555);
        for (uint32_t i = 0; i < nCount; ++i) {
            EXPECT_EQ(u8[i + 1], clampRound(values[i], 0, 255)) << values[i];
            EXPECT_EQ(s8[i + 1], clampRound(values[i], -128, 127)) << values[i];
            EXPECT_EQ(s16[i + 1], clampRound(values[i], -32768, 32767)) << values[i];
        }

        std::vector<uint8_t> bytes(nCount);
        for (uint32_t i = 0; i < nCount; ++i) {
            // The sum wraps modulo 256 and gives 201, 238, 19, 56 and so on, so bytes on both
            // sides of 128 occur early.
            bytes[i] = static_cast<uint8_t>(i * 37 + 201);
        }
        std::vector<float> f(nCount + 2, -9.0f);
        vslUint8ToFloat(f.data() + 1, bytes.data(), nCount);
        EXPECT_EQ(f.front(), -9.0f);
        EXPECT_EQ(f.back(), -9.0f);
        for (uint32_t i = 0; i < nCount; ++i) {
            EXPECT_EQ(f[i + 1], static_cast<float>(bytes[i]));
        }
        vslInt8ToFloat(f.data() + 1, reinterpret_cast<const int8_t*>(bytes.data()), nCount);
        EXPECT_EQ(f.back(), -9.0f);
        for (uint32_t i = 0; i < nCount; ++i) {
            EXPECT_EQ(f[i + 1], static_cast<float>(static_cast<int8_t>(bytes[i])));
        }

        std::vector<float> a(values.begin(), values.begin() + nCount), b(nCount);
        a.push_back(-9.0f);
        for (uint32_t i = 0; i < nCount; ++i) {
            b[i] = small(rng);
        }
        std::vector<float> scaled = a, multiplied = a;
        vslScaleFloats(scaled.data(), 0.37f, nCount);
        vslMultiplyFloats(multiplied.data(), b.data(), nCount);
        EXPECT_EQ(scaled.back(), -9.0f);
        EXPECT_EQ(multiplied.back(), -9.0f);
        for (uint32_t i = 0; i < nCount; ++i) {
            const float s = a[i] * 0.37f, m = a[i] * b[i];
            // Bits are compared because the input can hold a NaN, which is not equal to itself,
            // and because == takes 0 and -0 as the same.
            EXPECT_EQ(std::memcmp(&scaled[i], &s, 4), 0) << i;
            EXPECT_EQ(std::memcmp(&multiplied[i], &m, 4), 0) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, TransformTest, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<VariantCase>& info) {
                             return std::string(info.param.szName);
                         });

// The SSE variant's eight-lane form (taken where the processor has AVX2)
// gives the four-lane form's bits at every size, both ways.
TEST(CosineTables, WideTransformsGiveTheSameBits) {
    if (!vslSetWideTransformsForTesting(true)) {
        GTEST_SKIP() << "no AVX2";
    }
    const uint32_t nSaved = vslEnabledProcessorType;
    vslBuildCosineTables();
    vslEnabledProcessorType = vslProbeProcessorType();
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
    // Inputs: spread values; small integers with zeros (dequantised sound);
    // mirrored halves, whose sums and differences cancel exactly; values
    // from 1e-30 to 1e30.
    for (int nCase = 0; nCase < 4 * 11; ++nCase) {
        // Eleven sizes, 4 to 4096, for each of the four kinds of input: case 25 gives n 5, so 32
        // points, and kind 2.
        const int n = 2 + nCase % 11;
        const int nKind = nCase / 11;
        const size_t N = size_t(1) << n;
        std::vector<float> in(N);
        for (size_t i = 0; i < N; ++i) {
            float& f = in[i];
            switch (nKind) {
                case 0:
                    f = dist(rng);
                    break;
                case 1:
                    f = rng() % 3 == 0 ? float(int(rng() % 41) - 20) : 0.0f;
                    break;
                case 2:
                    // The second half reads entries this loop has already filled: for N 4, in[2]
                    // copies in[1] and in[3] copies in[0].
                    f = i < N / 2 ? dist(rng) : in[N - 1 - i];
                    break;
                default:
                    f = std::ldexp(dist(rng), int(rng() % 190) - 95);
                    break;
            }
        }
        std::vector<float> outputs[2][2];
        // Turn 0 runs four lanes and turn 1 eight, each on its own buffers. src is filled again
        // before the inverse, so that does not depend on what the forward call leaves there.
        for (int w = 0; w < 2; ++w) {
            vslSetWideTransformsForTesting(w == 1);
            std::vector<float> src = in, work(N), out(N);
            ASSERT_EQ(vslForwardDCT(out.data(), 1, src.data(), work.data(), n), 1);
            outputs[w][0] = out;
            src = in;
            ASSERT_EQ(vslInverseDCT(out.data(), src.data(), 1, work.data(), n), 1);
            outputs[w][1] = out;
        }
        vslSetWideTransformsForTesting(true);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(std::memcmp(outputs[0][k].data(), outputs[1][k].data(), N * sizeof(float)), 0)
                << (k == 0 ? "forward " : "inverse ") << N;
        }
    }
    vslEnabledProcessorType = nSaved;
}

TEST(Rounding, TiesToEvenInTheCurrentMode) {
    EXPECT_EQ(vslRoundFloatToInt(2.5f), 2);
    EXPECT_EQ(vslRoundFloatToInt(3.5f), 4);
    EXPECT_EQ(vslRoundFloatToInt(-2.5f), -2);
    EXPECT_EQ(vslRoundFloatToInt(-0.4f), 0);
    // 2^40 + 0.5 needs more than 32 bits in the result and more than a float's 24 bits of
    // precision on the way; 2^40 is the even neighbour.
    EXPECT_EQ(vslRoundDoubleToInt64(1099511627776.5), int64_t{1099511627776});
    EXPECT_EQ(vslRoundDoubleToInt64(-7.5), -8);
}

TEST(CosineTables, OddAngleEntries) {
    vslBuildCosineTables();
    // Table n holds the cosines of the odd multiples of pi / 2N for N = 2^(n + 1). The range 1 to
    // 11 therefore matches the transform sizes 4 to 4096, and 0 and 12 lie just outside it.
    EXPECT_EQ(vslOddAngleTable(0), nullptr);
    EXPECT_EQ(vslOddAngleTable(12), nullptr);
    for (int n = 1; n <= 11; ++n) {
        const float* p = vslOddAngleTable(n);
        ASSERT_NE(p, nullptr);
        const size_t nCount = size_t{1} << n;
        for (size_t k = 0; k < nCount; ++k) {
            const double d = std::cos((2.0 * k + 1) * kPi / (4.0 * nCount));
            ASSERT_NEAR(p[k], d, 1e-7) << n << " " << k;
        }
    }
    EXPECT_EQ(vslOddAngleTable(1)[0], static_cast<float>(std::cos(kPi / 8)));
}

}  // namespace
