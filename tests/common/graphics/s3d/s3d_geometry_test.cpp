/*
 * Fixed-value and random tests put the geometry kernels through their plain and SSE paths, chosen
 * by bit 0x8 of the global SSystem::g_cpuFeatures. The parameterized fixture holds one path for a
 * whole test body and checks hand-computed results under both. For the random cases a kernel runs
 * once per path on copies of one destination, and the two outputs are compared bit by bit, with
 * NaN matching NaN. The random generators have fixed seeds and are drawn from in sequence, so
 * adding or moving a draw changes the inputs that follow it.
 */
#include "common/graphics/s3d/s3d_geometry.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/system/s_system_info.h"

namespace {

// Forces the plain or the SSE path for the lifetime of the object.
class FeatureScope {
public:
    // The whole feature word is saved before the body changes it. Only bit 0x8 is then set or
    // cleared, so code testing other feature bits sees no change. The word is global, so the
    // choice holds for everything called while the object lives.
    explicit FeatureScope(bool bSse) : m_nSaved(SSystem::g_cpuFeatures) {
        SSystem::g_cpuFeatures = bSse ? (m_nSaved | 0x8) : (m_nSaved & ~uint64_t(0x8));
    }
    // Writing back the whole saved word lets scopes nest: an inner scope ends with the outer
    // scope's choice in force again.
    ~FeatureScope() { SSystem::g_cpuFeatures = m_nSaved; }

private:
    uint64_t m_nSaved;
};

// Builds vectors at a stride of four floats from three given values each: {1, 2, 3} becomes 1, 2,
// 3, 0. Vector i therefore starts at float 4 * i, which is why the checks below use indices such
// as d[4] and d[10].
std::vector<float> Positions(std::initializer_list<std::initializer_list<float>> xyz) {
    std::vector<float> out;
    for (const auto& v : xyz) {
        out.insert(out.end(), v.begin(), v.end());
        out.push_back(0.0f);
    }
    return out;
}

TEST(S3DGeometry, StripTriangleIndices) {
    SSystem::SArray<uint32_t> indices;
    ASSERT_TRUE(MakeStripTriangleIndices(indices, 3));
    // Triangle i uses vertices i, i + 1 and i + 2, with the last two swapped when i is odd:
    // triangle 1 is (1, 3, 2), not (1, 2, 3). The swap keeps the winding the same along the strip.
    const uint32_t expected[] = {0, 1, 2, 1, 3, 2, 2, 3, 4};
    ASSERT_EQ(indices.GetLength(), 9u);
    for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(indices[i], expected[i]) << i;
    }
    // Three indices for each of 0x60000000 triangles make 0x120000000, which does not fit in 32
    // bits, so the call has to refuse the count.
    EXPECT_FALSE(MakeStripTriangleIndices(indices, 0x60000000u));
}

class S3DGeometryPaths : public testing::TestWithParam<bool> {
protected:
    // As a member, the scope is set up before the test body starts and undone after it ends, even
    // when an ASSERT leaves the body early.
    FeatureScope m_scope{GetParam()};
};

TEST_P(S3DGeometryPaths, NormalsSkipDegenerateTrianglesAndBadIndices) {
    // Triangle 0 in the z = 0 plane, triangle 1 degenerate (two equal
    // positions), triangle 2 points past the vertices and is skipped.
    const std::vector<float> pos =
        Positions({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}, {5, 5, 5}, {6, 1, 2}});
    // Index 99 is outside the six vertices. Triangle 2 also names vertices 0 and 1, so their
    // unchanged +z normals below show that a bad triangle is dropped as a whole.
    const uint32_t indices[] = {0, 1, 2, 3, 4, 5, 0, 1, 99};
    S3DNormalWork work;
    ASSERT_TRUE(work.Compute(S3D_PRIMITIVE_TRIANGLE_LIST, 3, 6, pos.data(), indices));
    ASSERT_EQ(work.m_arrayNormal.GetLength(), 6u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(work.m_arrayNormal[i].z, 1.0f);
        EXPECT_EQ(work.m_arrayNormal[i].x, 0.0f);
    }
    // These vertices belong only to the degenerate triangle, whose cross product is zero. Their
    // normals must come out as exact zeros, not as the NaN that dividing by a zero length would
    // give.
    for (uint32_t i = 3; i < 6; ++i) {
        EXPECT_EQ(work.m_arrayNormal[i].x, 0.0f);
        EXPECT_EQ(work.m_arrayNormal[i].y, 0.0f);
        EXPECT_EQ(work.m_arrayNormal[i].z, 0.0f);
    }
}

TEST_P(S3DGeometryPaths, NormalsOfStripShareOneOrientation) {
    // A flat strip: every vertex normal is +z although odd triangles wind the
    // other way.
    const std::vector<float> pos =
        Positions({{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {2, 0, 0}});
    S3DNormalWork work;
    ASSERT_TRUE(work.Compute(S3D_PRIMITIVE_TRIANGLE_STRIP, 3, 5, pos.data(), nullptr));
    ASSERT_EQ(work.m_arrayNormal.GetLength(), 5u);
    // The check asks for unit length along z and the same sign as vertex 0. Without a correction
    // for odd triangles, neighbouring faces would cancel at the vertices they share.
    for (const S3DFloatVector4& n : work.m_arrayNormal) {
        EXPECT_FLOAT_EQ(std::fabs(n.z), 1.0f);
        EXPECT_EQ(std::signbit(n.z), std::signbit(work.m_arrayNormal[0].z));
    }
    // Unindexed triangle list: face normals written to each corner.
    S3DNormalWork list;
    // Starting four floats in skips vertex 0, so the triangle is (0, 1, 0), (1, 0, 0), (1, 1, 0).
    // Its edges (1, -1, 0) and (1, 0, 0) have the cross product (0, 0, 1), hence +z.
    ASSERT_TRUE(list.Compute(S3D_PRIMITIVE_TRIANGLE_LIST, 1, 3, pos.data() + 4, nullptr));
    EXPECT_FLOAT_EQ(list.m_arrayNormal[2].z, 1.0f);
}

TEST_P(S3DGeometryPaths, NormalsRefuseOtherKinds) {
    const std::vector<float> pos = Positions({{0, 0, 0}, {1, 0, 0}});
    S3DNormalWork work;
    // A marker element: a refused call must leave the earlier result alone, so both the length of
    // 1 and the value 7 are checked at the end.
    work.m_arrayNormal.AddElement({7, 7, 7, 7});
    const uint32_t indices[] = {0, 1};
    for (uint32_t kind : {S3D_PRIMITIVE_LINE_LIST, S3D_PRIMITIVE_POINTS}) {
        EXPECT_FALSE(work.Compute(kind, 1, 2, pos.data(), nullptr));
        EXPECT_FALSE(work.Compute(kind, 1, 2, pos.data(), indices));
    }
    // A strip is accepted only without an index array; the same kind with null indices succeeds in
    // the strip test above.
    EXPECT_FALSE(work.Compute(S3D_PRIMITIVE_TRIANGLE_STRIP, 1, 2, pos.data(), indices));
    ASSERT_EQ(work.m_arrayNormal.GetLength(), 1u);
    EXPECT_EQ(work.m_arrayNormal[0].x, 7.0f);
}

TEST_P(S3DGeometryPaths, TangentsAverageAndCollinearTexturesCount) {
    const std::vector<float> pos = Positions({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {2, 2, 0}});
    // Triangle 0 maps u along x and v along y; triangle 1 has collinear
    // texture coordinates and gives zeros that still count.
    const float uv[] = {0, 0, 1, 0, 0, 1, 2, 2};
    const float flat[] = {0, 0, 1, 1, 2, 2, 3, 3};
    const uint32_t indices[] = {0, 1, 2, 1, 3, 2};
    S3DTangentWork work;
    // A triangle count of 1 uses only the first three indices. Along the edge from vertex 0 to 1,
    // x grows by 2 while u grows by 1, so the tangent is 2 in x: it is not normalized. Vertex 3 is
    // not reached, keeps count 0 and must give zero without a division by that count.
    ASSERT_TRUE(work.Compute(S3D_PRIMITIVE_TRIANGLE_LIST, 1, 4, pos.data(), uv, indices));
    EXPECT_FLOAT_EQ(work.m_arrayTangent[0].x, 2.0f);
    EXPECT_FLOAT_EQ(work.m_arrayBitangent[0].y, 2.0f);
    EXPECT_EQ(work.m_arrayCount[3], 0u);
    EXPECT_EQ(work.m_arrayTangent[3].x, 0.0f);

    const uint32_t both[] = {0, 1, 2, 1, 3, 2};
    std::vector<float> mixed(uv, uv + 8);
    // Vertices 1 and 2 have coordinates (1, 0) and (0, 1), on the line u + v = 1. The point (3,
    // -2) lies on it too, so triangle 1 has no area in texture space although its positions form a
    // proper triangle.
    mixed[6] = 3;  // vertex 3 on the line through vertices 1 and 2's coordinates
    mixed[7] = -2;
    ASSERT_TRUE(work.Compute(S3D_PRIMITIVE_TRIANGLE_LIST, 2, 4, pos.data(), mixed.data(), both));
    EXPECT_EQ(work.m_arrayCount[1], 2u);
    EXPECT_FLOAT_EQ(work.m_arrayTangent[1].x, 1.0f);  // (2 + 0) / 2
    EXPECT_EQ(work.m_arrayTangent[3].x, 0.0f);
    EXPECT_EQ(work.m_arrayCount[3], 1u);

    // With u equal to v at each vertex, both strip triangles are collinear in texture space. The
    // tangents stay zero while the counts still rise.
    ASSERT_TRUE(work.Compute(S3D_PRIMITIVE_TRIANGLE_STRIP, 2, 4, pos.data(), flat, nullptr));
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(work.m_arrayTangent[i].x, 0.0f);
        EXPECT_GT(work.m_arrayCount[i], 0u);
    }
    // Tangents take a strip only without indices and a list only with them. This differs from the
    // normals, which also accept a list without indices.
    EXPECT_FALSE(work.Compute(S3D_PRIMITIVE_TRIANGLE_STRIP, 2, 4, pos.data(), flat, indices));
    EXPECT_FALSE(work.Compute(S3D_PRIMITIVE_TRIANGLE_LIST, 2, 4, pos.data(), flat, nullptr));
}

TEST_P(S3DGeometryPaths, ColorFactors) {
    struct Case {
        float factor;
        uint32_t d, s, out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The factor works in 256ths and is held to 0..256, and each byte is added on its own with
    // saturation at 0xFF. For 0.5 the scale is 128: 0x80 * 128 / 256 = 0x40, so 0x10 becomes 0x50.
    // In the last case 0xFE + 0x01 reaches 0xFF without carrying into the next byte.
    const Case cases[] = {
        {0.5f, 0x00000090, 0x000000FF, 0x000000FF},  // 0x90 + 0x7F saturates
        {0.5f, 0x10203040, 0x80808080, 0x50607080},
        {1.5f, 0x00000000, 0x00000080, 0x00000080},   // as 256, not 384
        {-0.2f, 0x11111111, 0xFFFFFFFF, 0x11111111},  // as 0
        {nan, 0x11111111, 0xFFFFFFFF, 0x11111111},    // as 0
        {1.0f, 0x01FE0000, 0xFF0101FF, 0xFFFF01FF},
    };
    for (const Case& c : cases) {
        // Seven words, so the SSE path covers both its block and its tail.
        std::vector<uint32_t> d(7, c.d), s(7, c.s);
        AddScaledColors(d.data(), s.data(), c.factor, 7);
        for (uint32_t w : d) {
            EXPECT_EQ(w, c.out) << c.factor << std::hex << " " << c.d << " " << c.s;
        }
    }
    S3DColorTransform pd[3] = {{0x10, 0x10}, {0x10, 0x10}, {0x10, 0x10}};
    const S3DColorTransform ps[3] = {{0x80, 0x40}, {0x80, 0x40}, {0x80, 0x40}};
    const float weights[3] = {0.0f, 1.0f, 0.5f};
    // Each pair is scaled by the factor times its own weight, in both of its words. Weight 1 gives
    // 0x10 + 0x80 = 0x90 and 0x10 + 0x40 = 0x50; weight 0.5 gives 0x10 + 0x40 = 0x50 in the first
    // word.
    AddScaledColorPairsByWeights(pd, ps, 1.0f, weights, 3);
    EXPECT_EQ(pd[0].m_rgbMul, 0x10u);
    EXPECT_EQ(pd[1].m_rgbMul, 0x90u);
    EXPECT_EQ(pd[1].m_rgbAdd, 0x50u);
    EXPECT_EQ(pd[2].m_rgbMul, 0x50u);
    // This adds to the results of the previous call with 1 - weight in place of the weight. The
    // two shares sum to a whole, so all three pairs end at 0x10 + 0x80 = 0x90 whatever their
    // weight.
    AddColorPairsByRemainder(pd, ps, weights, 3);
    EXPECT_EQ(pd[0].m_rgbMul, 0x90u);  // 1 - 0: whole
    EXPECT_EQ(pd[1].m_rgbMul, 0x90u);  // weight 1 skipped
    EXPECT_EQ(pd[2].m_rgbMul, 0x90u);
}

TEST_P(S3DGeometryPaths, BoundsOfSignedZerosAndEmptyInput) {
    const std::vector<float> v = Positions({{0.0f, 1, -1}, {-0.0f, -3, 2}, {0.5f, 2, 0}});
    float lo[4] = {9, 9, 9, 9}, hi[4] = {9, 9, 9, 9};
    std::vector<float> copy(v.size());
    // The upper bound is the first argument and the lower bound the second. Both start at 9 so
    // that a bound left unwritten would show.
    CopyVectorsWithBounds(hi, lo, copy.data(), v.data(), 3);
    EXPECT_EQ(copy, v);
    // The x values include 0.0 and -0.0, which compare equal, yet the lower bound has to keep the
    // negative one. EXPECT_EQ cannot tell them apart, so the sign bit is read.
    EXPECT_TRUE(std::signbit(lo[0]));
    EXPECT_EQ(lo[1], -3.0f);
    EXPECT_EQ(hi[0], 0.5f);
    EXPECT_EQ(hi[2], 2.0f);
    // A count of 0 still writes both bounds, replacing the values of the previous call with zeros.
    GetVectorBounds(lo, hi, v.data(), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lo[i], 0.0f);
        EXPECT_EQ(hi[i], 0.0f);
    }
}

TEST_P(S3DGeometryPaths, TransformsAndBones) {
    // The fourth float of each row is padding here. It holds 99 so that a kernel adding it as a
    // translation would miss the expected values by that amount; translation comes from the
    // separate offset.
    const S3DFloatMatrix m = {{{0, -1, 0, 99}, {1, 0, 0, 99}, {0, 0, 2, 99}}};
    const float offset[3] = {10, 20, 30};
    std::vector<float> v = Positions({{1, 2, 3}, {-1, 0, 1}, {0, 0, 0}});
    // For (1, 2, 3) the rows give -2, 1 and 6, and the offset makes that (8, 21, 36). Source and
    // destination are the same array, so a vector has to be read in full before its result is
    // stored.
    m.TransformVectors(v.data(), v.data(), 3, offset);  // in place
    const std::vector<float> expected = Positions({{8, 21, 36}, {10, 19, 32}, {10, 20, 30}});
    EXPECT_EQ(v, expected);

    std::vector<float> d = Positions({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}});
    d[3] = 5.0f;
    const std::vector<float> s = Positions({{1, 2, 3}, {1, 2, 3}, {1, 2, 3}});
    const float weights[3] = {0.5f, 0.0f, 1.0f};
    // A null offset means no translation: (1, 2, 3) becomes (-2, 1, 6) before the weight is
    // applied. With weight 1 the third vector's z is 1 + 6 = 7.
    m.TransformVectorsWeighted(d.data(), s.data(), weights, 3, nullptr);
    EXPECT_EQ(d[0], 0.0f);  // 1 + (-2) x 0.5
    EXPECT_EQ(d[3], 5.0f);  // fourth float untouched
    EXPECT_EQ(d[4], 1.0f);  // weight 0 skipped
    EXPECT_EQ(d[10], 7.0f);

    // Bone indices at or above the bone count are skipped.
    std::vector<float> b = Positions({{0, 0, 0}, {0, 0, 0}});
    const uint32_t bones[2] = {0, 1};
    const float ones[2] = {1.0f, 1.0f};
    // With a bone count of 1, index 0 gives -2 + 10 = 8 in x, while index 1 is out of range and
    // leaves the second vector at its starting zero.
    AddBoneTransformedVectors(b.data(), &m, offset, 1, s.data(), bones, ones, 2);
    EXPECT_EQ(b[0], 8.0f);
    EXPECT_EQ(b[4], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Paths, S3DGeometryPaths, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             // The names replace the default numeric suffixes, so a failing test
                             // shows which path it ran on.
                             return info.param ? std::string("Sse") : std::string("Plain");
                         });

// Random floats with NaNs of both signs, signed zeros, infinities and
// denormals mixed in.
std::vector<float> Awkward(std::mt19937& rng, size_t n) {
    std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
    std::uniform_int_distribution<int> pick(0, 19);
    // The last two entries are denormal, below the smallest normal float. They would expose a path
    // that flushes such values to zero when the other does not.
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::quiet_NaN(),
                              0.0f,
                              -0.0f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::denorm_min(),
                              -3e-39f};
    std::vector<float> out(n);
    for (float& f : out) {
        const int k = pick(rng);
        // Draws 0 to 7 of the 20 pick a special value, about 40 percent of the floats. An ordinary
        // value takes further draws from the generator, so the later sequence depends on these
        // picks.
        f = k < 8 ? specials[k] : dist(rng);
    }
    return out;
}

// Every number is bit-equal; a NaN matches a NaN (which operand's NaN an
// addition or product passes on is the compiler's choice of operand order).
void ExpectBitEqual(const std::vector<float>& a, const std::vector<float>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) {
            continue;
        }
        // Comparing the bits separates 0.0 from -0.0, which a float comparison would accept as
        // equal. The ASSERT leaves only this helper at the first mismatch; the calling test goes
        // on.
        ASSERT_EQ(std::bit_cast<uint32_t>(a[i]), std::bit_cast<uint32_t>(b[i]))
            << what << " at " << i << ": " << a[i] << " vs " << b[i];
    }
}

// Runs one kernel on copies of the same inputs by both paths.
template <class F>
void ComparePaths(const char* what, std::vector<float> dst, F&& kernel) {
    // Most kernels add to their destination, so each path needs its own copy of the same start
    // values. The whole buffer is compared afterwards, including floats past the count given to
    // the kernel, so a write there by one path alone shows up as well.
    std::vector<float> plain = dst, sse = dst;
    {
        FeatureScope scope(false);
        kernel(plain.data());
    }
    {
        FeatureScope scope(true);
        kernel(sse.data());
    }
    ExpectBitEqual(plain, sse, what);
}

TEST(S3DGeometry, PlainAndSsePathsAreBitEqual) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 20; ++round) {
        const uint32_t n = 37 + round;  // odd counts reach every tail
        const std::vector<float> dst = Awkward(rng, 4 * n);
        const std::vector<float> src = Awkward(rng, 4 * n);
        std::vector<float> weights = Awkward(rng, n);
        for (uint32_t i = 0; i < n; i += 3) {
            // Every third weight is an exact 1 at even indices or 0 at odd ones: index 0 gets 1,
            // index 3 gets 0, index 6 gets 1. These are the values that the weighted kernels and
            // the remainder kernels skip.
            weights[i] = (i % 2) != 0 ? 0.0f : 1.0f;
        }
        // Three bones of twelve floats each, read as three rows of four. The offsets below hold
        // three floats for each bone, nine in all.
        const std::vector<float> mat = Awkward(rng, 12 * 3);
        const S3DFloatMatrix* bones = reinterpret_cast<const S3DFloatMatrix*>(mat.data());
        const std::vector<float> offsets = Awkward(rng, 9);
        std::vector<uint32_t> index(n);
        for (uint32_t i = 0; i < n; ++i) {
            index[i] = i % 4;  // 3 is past the bone count
        }
        // Every fifth round uses a factor of -0.0, whose products have flipped signs on zeros;
        // only the bit comparison can notice a path that treats it as plain zero.
        const float factor =
            round % 5 == 0 ? -0.0f : std::uniform_real_distribution<float>(-2, 2)(rng);

        // The count 4 * n - 1 is never a multiple of four, so three floats are always left after
        // the full groups, and the last float of the buffer must stay as it was.
        ComparePaths("AddScaledFloats", dst,
                     [&](float* d) { AddScaledFloats(d, src.data(), factor, 4 * n - 1); });
        ComparePaths("AddScaledPairs", dst,
                     [&](float* d) { AddScaledPairs(d, src.data(), factor, 2 * n - 1); });
        ComparePaths("AddScaledVectors", dst,
                     [&](float* d) { AddScaledVectors(d, src.data(), factor, n); });
        ComparePaths("AddScaledVectorsByWeights", dst, [&](float* d) {
            AddScaledVectorsByWeights(d, src.data(), factor, weights.data(), n);
        });
        // Sparse weights: whole groups of four zeros (either sign) between
        // groups that mix zeros with the awkward values.
        std::vector<float> sparse = weights;
        for (uint32_t i = 0; i < n; ++i) {
            // The zeroed groups move with the round: round 0 clears vertices 0-3, 12-15 and so on,
            // round 1 clears 4-7, 16-19 and so on. A shortcut for four zero weights is thus
            // entered and left at different places.
            if ((i / 4) % 3 == round % 3) {
                sparse[i] = (i % 2) != 0 ? -0.0f : 0.0f;
            }
        }
        ComparePaths("AddScaledVectorsByWeights sparse", dst, [&](float* d) {
            AddScaledVectorsByWeights(d, src.data(), factor, sparse.data(), n);
        });
        ComparePaths("AddVectorsByRemainder", dst,
                     [&](float* d) { AddVectorsByRemainder(d, src.data(), weights.data(), n); });
        ComparePaths("AddBoneTransformedVectors", dst, [&](float* d) {
            AddBoneTransformedVectors(d, bones, round % 2 ? offsets.data() : nullptr, 3, src.data(),
                                      index.data(), weights.data(), n);
        });
        ComparePaths("TransformVectors", dst, [&](float* d) {
            bones[1].TransformVectors(d, src.data(), n, round % 2 ? offsets.data() : nullptr);
        });
        // The starting data is the source itself, and the kernel reads and writes one buffer, so a
        // store made before its inputs were loaded would change the result.
        ComparePaths("TransformVectors in place", src,
                     [&](float* d) { bones[2].TransformVectors(d, d, n, offsets.data()); });
        ComparePaths("TransformVectorsWeighted", dst, [&](float* d) {
            bones[0].TransformVectorsWeighted(d, src.data(), weights.data(), n,
                                              round % 2 ? offsets.data() : nullptr);
        });
        // The buffer holds the n copied vectors followed by the two bounds of four floats each, so
        // a single comparison covers all three outputs.
        ComparePaths("CopyVectorsWithBounds", std::vector<float>(4 * n + 8), [&](float* d) {
            CopyVectorsWithBounds(d + 4 * n, d + 4 * n + 4, d, src.data(), n);
        });
        ComparePaths("GetVectorBounds", std::vector<float>(8),
                     [&](float* d) { GetVectorBounds(d, d + 4, dst.data(), n); });

        std::vector<uint32_t> words(2 * n), add(2 * n);
        for (uint32_t i = 0; i < 2 * n; ++i) {
            words[i] = static_cast<uint32_t>(rng());
            add[i] = static_cast<uint32_t>(rng());
        }
        std::vector<float> dwords(2 * n);
        // The colour words travel through ComparePaths in float storage. Copying bytes keeps their
        // bit patterns, where a conversion from integer to float would change them.
        std::memcpy(dwords.data(), words.data(), 8 * n);
        ComparePaths("AddScaledColors", dwords, [&](float* d) {
            AddScaledColors(reinterpret_cast<uint32_t*>(d), add.data(), factor, 2 * n - 1);
        });
        ComparePaths("AddScaledColorPairsByWeights", dwords, [&](float* d) {
            AddScaledColorPairsByWeights(reinterpret_cast<S3DColorTransform*>(d),
                                         reinterpret_cast<const S3DColorTransform*>(add.data()),
                                         factor, weights.data(), n);
        });
        ComparePaths("AddColorPairsByRemainder", dwords, [&](float* d) {
            AddColorPairsByRemainder(reinterpret_cast<S3DColorTransform*>(d),
                                     reinterpret_cast<const S3DColorTransform*>(add.data()),
                                     weights.data(), n);
        });
    }
}

// Skinning with bone counts on both sides of the bones that the SSE path
// prepares once per call, and vertex counts on both sides of preparing at all;
// indices past the bone count are mixed in.
TEST(S3DGeometry, SkinningPathsAreBitEqualForAnyBoneCount) {
    struct Case {
        uint32_t nBones;
        uint32_t nVertices;
    };
    const Case cases[] = {{3, 5}, {3, 6}, {8, 16}, {64, 128}, {65, 200}, {80, 100}, {80, 301}};
    std::mt19937 rng(77);
    for (const Case& c : cases) {
        const std::vector<float> mat = Awkward(rng, 12 * static_cast<size_t>(c.nBones));
        const S3DFloatMatrix* bones = reinterpret_cast<const S3DFloatMatrix*>(mat.data());
        const std::vector<float> offsets = Awkward(rng, 3 * static_cast<size_t>(c.nBones));
        const std::vector<float> dst = Awkward(rng, 4 * static_cast<size_t>(c.nVertices));
        const std::vector<float> src = Awkward(rng, 4 * static_cast<size_t>(c.nVertices));
        const std::vector<float> weights = Awkward(rng, c.nVertices);
        std::vector<uint32_t> index(c.nVertices);
        for (uint32_t& b : index) {
            // Up to four index values lie past the last bone: with 3 bones the range is 0 to 6,
            // and 3 to 6 must be skipped by both paths.
            b = static_cast<uint32_t>(rng() % (c.nBones + 4));
        }
        for (const float* o : {offsets.data(), static_cast<const float*>(nullptr)}) {
            SCOPED_TRACE(testing::Message() << c.nBones << " bones, " << c.nVertices
                                            << " vertices, offsets " << (o != nullptr));
            ComparePaths("AddBoneTransformedVectors", dst, [&](float* d) {
                AddBoneTransformedVectors(d, bones, o, c.nBones, src.data(), index.data(),
                                          weights.data(), c.nVertices);
            });
        }
    }
}

TEST(S3DGeometry, InvertShadowOrientation) {
    uint32_t block[30] = {};
    // The block is an array of words, so a float is stored as its bit pattern and not converted to
    // an integer.
    auto put = [&](int word, float f) { block[word] = std::bit_cast<uint32_t>(f); };
    // Columns: words 12-14 = (2, 0, 0), 16-18 = (0, 0, 4), 4-6 = (0, 1, 0).
    put(12, 2);
    put(18, 4);
    put(5, 1);
    double out[9];
    InvertShadowOrientation(block, out);
    // N = [[2, 0, 0], [0, 0, 1], [0, 4, 0]]; N^-1 = [[0.5, 0, 0], [0, 0, 0.25], [0, 1, 0]].
    const double expected[9] = {0.5, 0, 0, 0, 0, 0.25, 0, 1, 0};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(out[i], expected[i]) << i;
    }
    // Singular and non-finite orientations give the identity.
    put(5, 0);
    InvertShadowOrientation(block, out);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(out[i], identity[i]) << i;
    }
    put(5, std::numeric_limits<float>::infinity());
    InvertShadowOrientation(block, out);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(out[i], identity[i]) << i;
    }
}

}  // namespace

// The single-precision inverse: the adjugate over the determinant, the
// fourth float of each row untouched, the identity for a singular or
// non-finite matrix.
TEST(S3DFloatMatrixInverse, InvertsAndKeepsThePadding) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> any(-2.0f, 2.0f);
    for (int k = 0; k < 100; ++k) {
        S3DFloatMatrix m;
        for (auto& row : m.m) {
            for (float& v : row) {
                v = any(rng);
            }
        }
        double det = 0;
        {
            const auto& n = m.m;
            det = double(n[0][0]) * (double(n[1][1]) * n[2][2] - double(n[1][2]) * n[2][1]) +
                  double(n[0][1]) * (double(n[1][2]) * n[2][0] - double(n[1][0]) * n[2][2]) +
                  double(n[0][2]) * (double(n[1][0]) * n[2][1] - double(n[1][1]) * n[2][0]);
        }
        // Near-singular matrices magnify rounding errors, so they are passed over to keep the 1e-4
        // tolerance below meaningful. The determinant is formed in double to make this choice
        // independent of the code under test.
        if (std::fabs(det) < 0.2) {
            continue;
        }
        S3DFloatMatrix inverse;
        for (auto& row : inverse.m) {
            // The 42 marks the padding in advance, so the check below can tell an untouched float
            // from one the inverse wrote.
            row[3] = 42.0f;
        }
        inverse.SetInverse(m);
        for (int r = 0; r < 3; ++r) {
            EXPECT_EQ(inverse.m[r][3], 42.0f);
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (int j = 0; j < 3; ++j) {
                    // Element (r, c) of m times its inverse, taken over the 3x3 part only, which
                    // should be the identity.
                    sum += double(m.m[r][j]) * inverse.m[j][c];
                }
                EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-4);
            }
        }
        // in place
        S3DFloatMatrix self = m;
        self.SetInverse(self);
        // Twelve bytes cover the three matrix floats of row 1. The fourth is left out because it
        // differs by design: self keeps the padding of m, while inverse keeps 42.
        EXPECT_EQ(std::memcmp(self.m[1], inverse.m[1], 12), 0);
    }
    const float bad[] = {0.0f, NAN, INFINITY};
    for (float v : bad) {
        S3DFloatMatrix m = {{{v, 0, 0, 7}, {0, 1, 0, 7}, {0, 0, 1, 7}}};
        // The fives must all be replaced by the identity, while the nines in the padding must
        // survive this fallback too.
        S3DFloatMatrix out = {{{5, 5, 5, 9}, {5, 5, 5, 9}, {5, 5, 5, 9}}};
        out.SetInverse(m);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(out.m[r][c], r == c ? 1.0f : 0.0f) << v;
            }
            EXPECT_EQ(out.m[r][3], 9.0f);
        }
    }
}

// One pass over the vectors with per-bone weight arrays gives what clearing
// the destination and adding each bone's weighted transform in turn gives,
// on both paths, for counts around the prepared-bone limit, with and without
// offsets and normals, and with awkward weights (zeros of either sign, NaN,
// infinities, denormals) and matrices.
TEST_P(S3DGeometryPaths, OnePassSkinningMatchesPerBonePasses) {
    std::mt19937 rng(GetParam() ? 77 : 78);
    const uint32_t boneCounts[] = {1, 3, 4, 16, 17, 64, 65};
    for (const uint32_t nBones : boneCounts) {
        for (int variant = 0; variant < 4; ++variant) {
            // The two low bits of the variant switch offsets and normals separately, so the four
            // variants cover each combination.
            const bool bOffsets = (variant & 1) != 0;
            const bool bNormals = (variant & 2) != 0;
            // The vertex count grows with the bone count, from 30 to 94, and so includes both
            // multiples of four, such as 32, and counts that leave a tail, such as 30 and 33.
            const uint32_t n = 29 + nBones;
            // mostly ordinary values, so that real sums are compared too
            std::vector<float> src = Awkward(rng, 4 * n);
            std::vector<float> nrm = Awkward(rng, 4 * n);
            std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
            for (uint32_t i = 0; i < 4 * n; ++i) {
                // Every seventh float keeps its awkward value. Seven and four share no factor, so
                // these fall on each of the four components in turn: floats 0, 7, 14 and 21 are
                // components 0, 3, 2 and 1.
                if (i % 7 != 0) {
                    src[i] = unit(rng) * 50.0f;
                    nrm[i] = unit(rng);
                }
            }
            std::vector<S3DFloatMatrix> bones(nBones);
            const std::vector<float> odd = Awkward(rng, 12 * size_t{nBones});
            for (uint32_t b = 0; b < nBones; ++b) {
                for (int r = 0; r < 3; ++r) {
                    for (int c = 0; c < 4; ++c) {
                        const float v = odd[b * 12 + r * 4 + c];
                        // Only bones 4, 9, 14 and so on get awkward matrices. If every bone had
                        // them, NaN would spread into most sums, and a NaN is accepted against any
                        // other NaN.
                        bones[b].m[r][c] = b % 5 == 4 ? v : unit(rng);
                    }
                }
            }
            std::vector<float> offsets(3 * size_t{nBones});
            for (float& f : offsets) {
                f = unit(rng) * 10.0f;
            }
            std::vector<std::vector<float>> weights(nBones);
            std::vector<const float*> arrays(nBones);
            for (uint32_t b = 0; b < nBones; ++b) {
                weights[b] = Awkward(rng, n);
                for (uint32_t i = 0; i < n; ++i) {
                    // Of the eight outcomes, four give a zero weight, one of them negative, three
                    // give an ordinary weight between 0 and 1, and outcome 7 leaves the awkward
                    // value in place.
                    const uint32_t k = static_cast<uint32_t>(rng() % 8);
                    if (k < 4) {
                        weights[b][i] = k == 0 ? -0.0f : 0.0f;  // most vertices skip most bones
                    } else if (k < 7) {
                        weights[b][i] = std::uniform_real_distribution<float>(0, 1)(rng);
                    }
                }
                arrays[b] = weights[b].data();
            }
            // the destinations start full of garbage: every float is written
            std::vector<float> onePos = Awkward(rng, 4 * n);
            std::vector<float> oneNrm = Awkward(rng, 4 * n);
            // Without normals both the normal destination and the normal source are null, and
            // oneNrm is then not compared.
            SkinVectorsByBoneWeights(onePos.data(), bNormals ? oneNrm.data() : nullptr,
                                     bones.data(), bOffsets ? offsets.data() : nullptr,
                                     arrays.data(), nBones, src.data(),
                                     bNormals ? nrm.data() : nullptr, n);
            // The reference starts from positive zeros, and TransformVectorsWeighted leaves the
            // fourth float alone. The single pass therefore has to write 0 there, and also 0 for a
            // vertex that no bone moves.
            std::vector<float> wantPos(4 * n, 0.0f);
            std::vector<float> wantNrm(4 * n, 0.0f);
            for (uint32_t b = 0; b < nBones; ++b) {
                // Bones are added in ascending order. Float addition depends on the order of its
                // terms, so the single pass must sum in the same order to match bit for bit.
                bones[b].TransformVectorsWeighted(wantPos.data(), src.data(), arrays[b], n,
                                                  bOffsets ? offsets.data() + 3 * b : nullptr);
                // Normals get no offset even when positions do, since a translation must not
                // change a direction.
                bones[b].TransformVectorsWeighted(wantNrm.data(), nrm.data(), arrays[b], n,
                                                  nullptr);
            }
            const std::string what =
                "bones " + std::to_string(nBones) + " variant " + std::to_string(variant);
            ExpectBitEqual(onePos, wantPos, what.c_str());
            if (bNormals) {
                ExpectBitEqual(oneNrm, wantNrm, what.c_str());
            }
        }
    }
}
