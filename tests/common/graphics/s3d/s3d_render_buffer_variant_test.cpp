/*
 * Checks how S3DRenderBuffer morphs, skins and swaps variant data on the CPU. A typical test adds
 * one point list, gives it morph targets, bone weights and matrices, calls ApplyMorphing, and then
 * compares the mesh's current arrays with a reference worked out in the test itself. Some
 * references are float sums compared bit for bit, others are double sums compared within a
 * tolerance. Setters return 0 when they accept a request and 1 when they refuse it, and many tests
 * also check what state a refusal leaves behind. The random generators have fixed seeds, so the
 * order of the draws decides the data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "common/graphics/s3d/s3d_render_buffer.h"
#include "common/system/s_system_info.h"

using namespace MirelGL;

namespace {

std::vector<S3DFloatVector4> RandomVectors(std::mt19937& rng, uint32_t n) {
    std::uniform_real_distribution<float> d(-2, 2);
    std::vector<S3DFloatVector4> v(n);
    for (auto& x : v) {
        // Braced initialisers are evaluated left to right, so x, y and z take successive draws and
        // a seed gives the same vectors on every run of the same build.
        x = {d(rng), d(rng), d(rng), 0.0f};
    }
    return v;
}

// A buffer with one point list of n vertices, with normals.
struct OneMesh {
    S3DRenderBuffer b;
    std::vector<S3DFloatVector4> pos, nrm;
    // Positions are drawn before normals because members are initialised in declaration order.
    // Both vectors stay in the struct, so a test can use them as the unmorphed reference.
    OneMesh(std::mt19937& rng, uint32_t n)
        : pos(RandomVectors(rng, n)), nrm(RandomVectors(rng, n)) {
        // EXPECT is used because gtest's fatal ASSERT macros return from the function and cannot
        // be used in a constructor.
        EXPECT_EQ(b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, n, pos.data(), nrm.data(), nullptr,
                                            nullptr, nullptr),
                  0);
    }
    S3DRenderMesh* Mesh() { return b.GetMesh(0); }
};

// Compares x, y and z of n vectors with want, which is packed three doubles to a vertex; the
// fourth component is not looked at. The tolerance is absolute up to magnitude 1 and relative
// above it: a wanted 4.0 allows 4e-5. A failed ASSERT leaves only this helper, so the calling test
// runs on.
void ExpectNear(const S3DFloatVector4* got, const std::vector<double>& want, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const float g[3] = {got[i].x, got[i].y, got[i].z};
        for (int k = 0; k < 3; ++k) {
            const double w = want[3 * i + k];
            ASSERT_NEAR(g[k], w, 1e-5 * std::max(1.0, std::fabs(w))) << i << " " << k;
        }
    }
}

}  // namespace

// Follows the list of applied entries through accepted and refused calls. The index 0xFFFFFFFF
// stands for the mesh's own base shape, whose weight makes the total come to one.
TEST(S3DRenderBufferMorph, ApplicationCompletesToOne) {
    std::mt19937 rng(1);
    OneMesh m(rng, 8);
    EXPECT_EQ(m.b.SetMorphingApplication(0, nullptr, nullptr, 0), 1);  // no capacity
    ASSERT_EQ(m.b.AllocateMorphing(0, 2), 0);
    EXPECT_EQ(m.b.AllocateMorphing(0, 1), 0);  // no more than the capacity
    EXPECT_EQ(m.b.AllocateMorphing(0, 3), 1);
    const uint32_t targets[4] = {0, 1, 0xFFFFFFFFu, 0};
    const float weights[4] = {0.25f, 0.5f, 0.1f, 0.0f};
    // Only the first pair is passed, so target 0 gets 0.25 and a base entry of 1 - 0.25 = 0.75 is
    // appended at entry 1.
    ASSERT_EQ(m.b.SetMorphingApplication(0, targets, weights, 1), 0);
    uint32_t t;
    float w;
    ASSERT_EQ(m.b.GetMorphingApplication(0, &t, &w, 1), 0);
    EXPECT_EQ(t, 0xFFFFFFFFu);
    EXPECT_EQ(w, 0.75f);
    // Entries 0 and 1 exist after the call above, so entry 2 is refused.
    EXPECT_EQ(m.b.GetMorphingApplication(0, &t, &w, 2), 1);
    // An explicit base entry takes the remainder.
    ASSERT_EQ(m.b.SetMorphingApplication(0, targets, weights, 3), 0);
    // The 0.1 passed with the base entry is replaced by 1 - 0.25 - 0.5 = 0.25. No second base
    // entry is appended, which is why entry 3 is refused below.
    ASSERT_EQ(m.b.GetMorphingApplication(0, &t, &w, 2), 0);
    EXPECT_FLOAT_EQ(w, 0.25f);
    EXPECT_EQ(m.b.GetMorphingApplication(0, &t, &w, 3), 1);
    // Count 0: one base entry of weight 1.
    ASSERT_EQ(m.b.SetMorphingApplication(0, targets, weights, 0), 0);
    ASSERT_EQ(m.b.GetMorphingApplication(0, &t, &w, 0), 0);
    EXPECT_EQ(t, 0xFFFFFFFFu);
    EXPECT_EQ(w, 1.0f);
    EXPECT_EQ(m.b.SetMorphingApplication(0, targets, weights, 4), 1);  // capacity + 2
    // A target beyond the capacity stops the call; the count stays.
    const uint32_t bad[2] = {1, 2};
    // Target 1 is within the capacity of 2, target 2 is not. The count of one entry comes from the
    // earlier call with count 0.
    EXPECT_EQ(m.b.SetMorphingApplication(0, bad, weights, 2), 1);
    EXPECT_EQ(m.Mesh()->nApplied, 1u);
    EXPECT_EQ(m.Mesh()->pAppliedTargets[0], 1);  // the entry before it was stored
}

// Covers a mesh that has morph storage and a target but no application yet, and then the same
// application set twice in a row.
TEST(S3DRenderBufferMorph, DirtyMeshWithoutEntriesDrawsItsBase) {
    std::mt19937 rng(2);
    OneMesh m(rng, 6);
    ASSERT_EQ(m.b.AllocateMorphing(0, 1), 0);
    const auto target = RandomVectors(rng, 6);
    ASSERT_EQ(m.b.SetMorphingTargetMesh(0, 0, 6, target.data(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(m.b.SetMorphingTargetMesh(0, 1, 6, target.data(), nullptr, nullptr, nullptr), 1);
    // Setting up the targets is enough to mark the mesh dirty; ApplyMorphing has to cope with an
    // empty entry list and clear the flag.
    ASSERT_TRUE(m.Mesh()->bMorphDirty);
    m.b.ApplyMorphing(m.Mesh());
    for (int i = 0; i < 6; ++i) {
        // Exact equality holds because the base is drawn at full weight, with no rounding from a
        // blend.
        EXPECT_EQ(m.Mesh()->pCurrentPositions[i].x, m.pos[i].x);
        EXPECT_EQ(m.Mesh()->pCurrentNormals[i].y, m.nrm[i].y);
    }
    EXPECT_FALSE(m.Mesh()->bMorphDirty);
    // An application set twice before drawing is still drawn.
    const uint32_t t0 = 0;
    const float half = 0.5f;
    // The second, identical call must not drop the dirty flag raised by the first, or the change
    // would never reach the current arrays.
    m.b.SetMorphingApplication(0, &t0, &half, 1);
    m.b.SetMorphingApplication(0, &t0, &half, 1);
    EXPECT_TRUE(m.Mesh()->bMorphDirty);
    m.b.ApplyMorphing(m.Mesh());
    EXPECT_FLOAT_EQ(m.Mesh()->pCurrentPositions[3].x, 0.5f * target[3].x + 0.5f * m.pos[3].x);
}

// The blend is a sum started from zero: a vertex whose terms are all -0
// comes out +0, and an application whose weights are all negligible draws
// zeros, whatever the work array held from the frame before.
TEST(S3DRenderBufferMorph, SumsStartFromZero) {
    const float kNegZero = -0.0f;
    const S3DFloatVector4 base[2] = {{kNegZero, 1, kNegZero, 0}, {2, kNegZero, 3, 0}};
    const S3DFloatVector4 target[2] = {{kNegZero, 3, 1, 0}, {kNegZero, kNegZero, 5, 0}};
    S3DRenderBuffer b;
    ASSERT_EQ(b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, 2, base, base, nullptr, nullptr, nullptr),
              0);
    ASSERT_EQ(b.AllocateMorphing(0, 1), 0);
    ASSERT_EQ(b.SetMorphingTargetMesh(0, 0, 2, target, target, nullptr, nullptr), 0);
    // Floating point comparison treats -0 and +0 as equal, so the sign of a zero can only be
    // checked on the bit pattern.
    auto bits = [](float f) {
        uint32_t n;
        std::memcpy(&n, &f, 4);
        return n;
    };
    // Two entries naming the same target, for the later call with count 2; the first call reads
    // just one of them.
    const uint32_t t0[2] = {0, 0};
    const float half = 0.5f;
    ASSERT_EQ(b.SetMorphingApplication(0, t0, &half, 1), 0);  // and the base at 0.5
    b.ApplyMorphing(b.GetMesh(0));
    // These pointers are read again after the second ApplyMorphing, so the test relies on the
    // blend writing into the same arrays each time.
    const S3DFloatVector4* pos = b.GetMesh(0)->pCurrentPositions;
    const S3DFloatVector4* nrm = b.GetMesh(0)->pCurrentNormals;
    EXPECT_EQ(bits(pos[0].x), 0u);  // -0 x 0.5 twice, added to zero
    EXPECT_EQ(bits(nrm[1].y), 0u);
    // Target 3 and base 1 at half weight each give 1.5 + 0.5 = 2; the next check is 2.5 + 1.5 = 4.
    EXPECT_EQ(pos[0].y, 2.0f);
    EXPECT_EQ(pos[1].z, 4.0f);
    // No room for a base entry and weights below 1e-8: nothing is added.
    const float tiny[2] = {1e-9f, -1e-9f};
    // A capacity of 1 leaves room for two entries, and both are taken by target 0, so the base is
    // not appended to fill the remainder.
    ASSERT_EQ(b.SetMorphingApplication(0, t0, tiny, 2), 0);
    b.ApplyMorphing(b.GetMesh(0));
    // The first blend left values such as 2 and 4 here, so a work array that was not cleared would
    // show.
    for (uint32_t v = 0; v < 2; ++v) {
        for (float c : {pos[v].x, pos[v].y, pos[v].z, nrm[v].x, nrm[v].y, nrm[v].z}) {
            EXPECT_EQ(bits(c), 0u) << v;
        }
    }
}

// Without per-vertex weights each array is the float sum of its terms in
// the application's order, started from zero, bit for bit, also with more
// terms than one pass takes (twelve targets and the base).
TEST(S3DRenderBufferMorph, ManyTermsSumInOrder) {
    std::mt19937 rng(10);
    std::uniform_real_distribution<float> d(-1, 1);
    // 37 is not a multiple of two or four, so a kernel that handles vertices in groups also has a
    // remainder to deal with.
    const uint32_t n = 37, nTargets = 12;
    const auto pos = RandomVectors(rng, n), nrm = RandomVectors(rng, n);
    std::vector<float> uv(2 * n);
    for (float& x : uv) {
        x = d(rng);
    }
    S3DRenderBuffer b;
    ASSERT_EQ(b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, n, pos.data(), nrm.data(), uv.data(),
                                        nullptr, nullptr),
              0);
    ASSERT_EQ(b.AllocateMorphing(0, nTargets), 0);
    std::vector<std::vector<S3DFloatVector4>> tp, tn;
    std::vector<std::vector<float>> tuv;
    for (uint32_t t = 0; t < nTargets; ++t) {
        tp.push_back(RandomVectors(rng, n));
        tn.push_back(RandomVectors(rng, n));
        tuv.emplace_back(2 * n);
        for (float& x : tuv.back()) {
            x = d(rng);
        }
        ASSERT_EQ(
            b.SetMorphingTargetMesh(0, t, n, tp[t].data(), tn[t].data(), tuv[t].data(), nullptr),
            0);
    }
    uint32_t targets[nTargets];
    float weights[nTargets];
    for (uint32_t e = 0; e < nTargets; ++e) {
        // 5 and 12 share no factor, so each target is used once but out of order: 0, 5, 10, 3, 8,
        // 1 and so on. A blend that walked the targets by index would add the terms in another
        // order.
        targets[e] = (e * 5) % nTargets;
        weights[e] = e == 3 ? 1e-9f : d(rng) * 0.2f;  // one negligible term
    }
    ASSERT_EQ(b.SetMorphingApplication(0, targets, weights, nTargets), 0);
    b.ApplyMorphing(b.GetMesh(0));
    // The sum is taken in float and in entry order, with the negligible weight included, because
    // the base weight has to match to the last bit.
    float rTargets = 0.0f;
    for (float w : weights) {
        rTargets += w;
    }
    const float rBase = 1.0f - rTargets;  // the appended base entry
    const S3DRenderMesh* p = b.GetMesh(0);
    for (uint32_t v = 0; v < n; ++v) {
        // Holds one vertex: position in 0 to 3, normal in 4 to 7, texture coordinates in 8 and 9.
        float want[10] = {};
        // The extra round past the last target is the base entry, which is appended at the end and
        // therefore added last.
        for (uint32_t e = 0; e <= nTargets; ++e) {
            const bool bBase = e == nTargets;
            const float w = bBase ? rBase : weights[e];
            // Terms below the threshold are left out altogether; adding them could still change
            // the low bits of a small sum.
            if (std::fabs(w) < 1e-8f) {
                continue;
            }
            const float* sp = bBase ? &pos[v].x : &tp[targets[e]][v].x;
            const float* sn = bBase ? &nrm[v].x : &tn[targets[e]][v].x;
            const float* su = bBase ? &uv[2 * v] : &tuv[targets[e]][2 * v];
            for (int c = 0; c < 4; ++c) {
                // Float addition is not associative, so each product is added to the running sum
                // in entry order. Summing in pairs or from the other end could round differently.
                want[c] = want[c] + sp[c] * w;
                want[4 + c] = want[4 + c] + sn[c] * w;
            }
            want[8] = want[8] + su[0] * w;
            want[9] = want[9] + su[1] * w;
        }
        // All 16 bytes are compared, so the fourth component must follow the same sum as the other
        // three.
        EXPECT_EQ(std::memcmp(&p->pCurrentPositions[v], want, 16), 0) << v;
        EXPECT_EQ(std::memcmp(&p->pCurrentNormals[v], want + 4, 16), 0) << v;
        EXPECT_EQ(std::memcmp(&p->pCurrentTexCoords[2 * v], want + 8, 8), 0) << v;
    }
}

// Runs the blend once with plain entry weights and once with an additional weight per target and
// vertex, against one formula in double.
TEST(S3DRenderBufferMorph, BlendMatchesADoubleReference) {
    std::mt19937 rng(3);
    const uint32_t n = 50;
    for (int perVertex = 0; perVertex < 2; ++perVertex) {
        OneMesh m(rng, n);
        ASSERT_EQ(m.b.AllocateMorphing(0, 3), 0);
        std::vector<std::vector<S3DFloatVector4>> targets;
        // The weights stay at 1 in the first round, which lets the reference below serve both
        // rounds.
        std::vector<std::vector<float>> pvw(3, std::vector<float>(n, 1.0f));
        for (uint32_t t = 0; t < 3; ++t) {
            targets.push_back(RandomVectors(rng, n));
            ASSERT_EQ(
                m.b.SetMorphingTargetMesh(0, t, n, targets[t].data(), nullptr, nullptr, nullptr),
                0);
            if (perVertex != 0) {
                for (uint32_t v = 0; v < n; ++v) {
                    // Full, zero and partial influence alternate over the vertices, so neighbours
                    // need different base shares.
                    pvw[t][v] = v % 3 == 0 ? 1.0f : (v % 3 == 1 ? 0.0f : 0.3f);
                }
                ASSERT_EQ(m.b.SetMorphingTargetWeight(0, t, n, pvw[t].data()), 0);
            }
        }
        // Entry order differs from target order on purpose of the lookup: weights is indexed by
        // entry, while pvw and targets are indexed by target number.
        const uint32_t applied[3] = {0, 2, 1};
        const float weights[3] = {0.2f, 0.5f, -0.1f};
        ASSERT_EQ(m.b.SetMorphingApplication(0, applied, weights, 3), 0);
        EXPECT_EQ(m.Mesh()->bPerVertexWeights, perVertex != 0);
        m.b.ApplyMorphing(m.Mesh());
        std::vector<double> want(3 * n);
        for (uint32_t v = 0; v < n; ++v) {
            double total = 0.0;
            for (int e = 0; e < 3; ++e) {
                // The base share is worked out per vertex. With all influences 1 the total is 0.2
                // + 0.5 - 0.1 = 0.6 and the base keeps 0.4; at influence 0.3 the total is 0.18 and
                // the base keeps 0.82; at 0 the vertex stays on the base.
                total += double(weights[e]) * pvw[applied[e]][v];
            }
            const float* base = &m.pos[v].x;
            for (int k = 0; k < 3; ++k) {
                double x = base[k] * (1.0 - total);
                for (int e = 0; e < 3; ++e) {
                    x += double(weights[e]) * pvw[applied[e]][v] * (&targets[applied[e]][v].x)[k];
                }
                want[3 * v + k] = x;
            }
        }
        ExpectNear(m.Mesh()->pCurrentPositions, want, n);
    }
}

// Checks the rules on bone counts: the first accepted weight map sets the number, and later calls
// have to agree with it.
TEST(S3DRenderBufferSkin, WeightsMatricesAndCounts) {
    std::mt19937 rng(4);
    OneMesh m(rng, 4);
    const std::vector<float> ones(4, 1.0f), some = {1.0f, 0.5f, 1.0f, 1.0f};
    // The first two arrays are 1 at each vertex, while the third has 0.5 at vertex 1, so two bones
    // count as rigid.
    const float* rigid[3] = {ones.data(), ones.data(), some.data()};
    ASSERT_EQ(m.b.SetBoneWeightMap(0, 3, rigid), 0);
    EXPECT_EQ(m.Mesh()->nRigidBones, 2u);
    EXPECT_EQ(m.Mesh()->nBones, 3u);
    EXPECT_EQ(m.b.SetBoneWeightMap(0, 2, rigid), 1);
    // Asking for no matrices still returns the bone count, so null outputs can be used to query
    // it.
    EXPECT_EQ(m.b.GetBoneMatrix(0, 0, nullptr, nullptr), 3u);
    S3DFloatMatrix mats[3] = {};
    // Two matrices for three bones are refused. The matrices are all zero, so the identity check
    // below would fail if any of them had been copied.
    EXPECT_EQ(m.b.SetBoneMatrix(0, 2, mats, nullptr), 1);
    float offsets[9] = {};
    // There is room for three matrices and nine offsets although five bones are requested next, so
    // the copy has to stop at the mesh's own count.
    S3DFloatMatrix out[3];
    // Before any SetBoneMatrix: the identity and zero offsets.
    EXPECT_EQ(m.b.GetBoneMatrix(0, 5, out, offsets), 3u);
    EXPECT_EQ(out[1].m[1][1], 1.0f);
    EXPECT_EQ(m.b.GetBoneMatrix(7, 5, out, offsets), 0u);
    EXPECT_EQ(m.b.SetBoneWeightMap(3, 1, rigid), 1);
}

// Runs all four combinations of one weight array per bone or indexed slots, with and without a
// morph before the skinning.
TEST(S3DRenderBufferSkin, SkinningMatchesADoubleReference) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1, 1);
    const uint32_t n = 40, nBones = 5, nSlots = 3;
    for (int indexed = 0; indexed < 2; ++indexed) {
        for (int morphed = 0; morphed < 2; ++morphed) {
            OneMesh m(rng, n);
            // Without indices there is a weight array for each of the 5 bones; with them there is
            // one for each of the 3 slots, and the index array of the slot names the bone.
            std::vector<std::vector<float>> w(indexed ? nSlots : nBones, std::vector<float>(n));
            std::vector<std::vector<uint32_t>> idx(nSlots, std::vector<uint32_t>(n));
            for (auto& a : w) {
                for (float& x : a) {
                    // About a quarter of the weights are exactly zero, and the others are neither
                    // positive throughout nor scaled to sum to one.
                    x = rng() % 4 == 0 ? 0.0f : d(rng);
                }
            }
            for (auto& a : idx) {
                for (uint32_t& x : a) {
                    x = rng() % 7;  // 5 and 6 are no bone: skipped
                }
            }
            if (indexed) {
                const uint32_t* ia[nSlots] = {idx[0].data(), idx[1].data(), idx[2].data()};
                // The index arrays go in before the weight map, whose count then means slots
                // instead of bones. A second set on the same mesh is refused.
                ASSERT_EQ(m.b.SetBoneWeightArrays(0, nBones, nSlots, ia), 0);
                EXPECT_EQ(m.b.SetBoneWeightArrays(0, nBones, nSlots, ia), 1);
            }
            std::vector<const float*> wa;
            for (auto& a : w) {
                wa.push_back(a.data());
            }
            ASSERT_EQ(m.b.SetBoneWeightMap(0, static_cast<uint32_t>(wa.size()), wa.data()), 0);
            std::vector<S3DFloatMatrix> bones(nBones);
            std::vector<float> offsets(3 * nBones);
            for (auto& b : bones) {
                for (auto& row : b.m) {
                    for (float& x : row) {
                        x = d(rng);
                    }
                }
            }
            for (float& x : offsets) {
                x = d(rng);
            }
            ASSERT_EQ(m.b.SetBoneMatrix(0, nBones, bones.data(), offsets.data()), 0);
            std::vector<S3DFloatVector4> source = m.pos;
            if (morphed) {
                ASSERT_EQ(m.b.AllocateMorphing(0, 1), 0);
                const auto target = RandomVectors(rng, n);
                // The target's normals are the base normals, so the half and half blend leaves
                // them as they are and the reference can keep using m.nrm.
                m.b.SetMorphingTargetMesh(0, 0, n, target.data(), m.nrm.data(), nullptr, nullptr);
                const uint32_t t0 = 0;
                const float half = 0.5f;
                m.b.SetMorphingApplication(0, &t0, &half, 1);
                for (uint32_t v = 0; v < n; ++v) {
                    source[v] = {0.5f * target[v].x + 0.5f * m.pos[v].x,
                                 0.5f * target[v].y + 0.5f * m.pos[v].y,
                                 0.5f * target[v].z + 0.5f * m.pos[v].z, 0};
                }
            }
            // One call does both steps, the morph first and then the skinning of its result, which
            // is why the reference starts from source.
            m.b.ApplyMorphing(m.Mesh());
            std::vector<double> want(3 * n, 0.0), wantN(3 * n, 0.0);
            for (uint32_t s = 0; s < w.size(); ++s) {
                for (uint32_t v = 0; v < n; ++v) {
                    // Without indices the position of the weight array is itself the bone number.
                    const uint32_t b = indexed ? idx[s][v] : s;
                    if (w[s][v] == 0.0f || b >= nBones) {
                        continue;
                    }
                    const float* p = &source[v].x;
                    const float* q = &m.nrm[v].x;
                    for (int r = 0; r < 3; ++r) {
                        const float* row = bones[b].m[r];
                        // The translation comes from the separate offsets, three to a bone. The
                        // fourth value of each row is random as well but has no part in the
                        // reference.
                        const double tp = double(row[0]) * p[0] + double(row[1]) * p[1] +
                                          double(row[2]) * p[2] + offsets[3 * b + r];
                        // Normals are turned by the matrix without the offset and are not scaled
                        // back to unit length.
                        const double tn =
                            double(row[0]) * q[0] + double(row[1]) * q[1] + double(row[2]) * q[2];
                        // The sum is not divided by the total weight, so a vertex with no usable
                        // bone ends at zero.
                        want[3 * v + r] += tp * w[s][v];
                        wantN[3 * v + r] += tn * w[s][v];
                    }
                }
            }
            SCOPED_TRACE(testing::Message() << "indexed " << indexed << " morphed " << morphed);
            ExpectNear(m.Mesh()->pCurrentPositions, want, n);
            ExpectNear(m.Mesh()->pCurrentNormals, wantN, n);
            EXPECT_FALSE(m.Mesh()->bSkinDirty);
        }
    }
}

// Slot counts and morph capacities from model files: the sizes are
// computed in 64 bits against the cap, so counts whose products wrap in 32
// bits are refused (1) instead of taking a short array and writing past it,
// and the mesh keeps no bone or morph storage.
TEST(S3DRenderBufferSkin, OverLargeRequestsGiveOne) {
    std::mt19937 rng(9);
    const uint32_t n = 4096;
    // 0x100001 slots x 4096 vertices x 4 bytes is 2^34 + 16,384 bytes (16,384
    // in 32 bits); 65,537 targets x 4096 vertices x 16 bytes is 2^32 + 65,536.
    const uint32_t nWrapSlots = 0x100001;
    // The lists have their full length although each pointer is null, so the refusal has to come
    // from the requested size.
    const std::vector<const float*> weights(nWrapSlots, nullptr);
    const std::vector<const uint32_t*> indices(nWrapSlots, nullptr);
    const struct {
        const char* pszCall;
        std::function<int(S3DRenderBuffer&)> call;
    } cases[] = {
        {"SetBoneWeightMap",
         [&](S3DRenderBuffer& b) { return b.SetBoneWeightMap(0, nWrapSlots, weights.data()); }},
        {"SetBoneWeightArrays",
         [&](S3DRenderBuffer& b) {
             return b.SetBoneWeightArrays(0, 4, nWrapSlots, indices.data());
         }},
        {"AllocateMorphing", [](S3DRenderBuffer& b) { return b.AllocateMorphing(0, 65537); }},
        {"AllocateMorphing beyond the signed range",
         [](S3DRenderBuffer& b) { return b.AllocateMorphing(0, 0x80000001u); }},
    };
    for (const auto& c : cases) {
        // A new mesh for each case, so bone or morph data found afterwards can only come from the
        // refused call.
        OneMesh m(rng, n);
        EXPECT_EQ(c.call(m.b), 1) << c.pszCall;
        const S3DRenderMesh* p = m.Mesh();
        EXPECT_EQ(p->ppBoneWeights, nullptr) << c.pszCall;
        EXPECT_EQ(p->ppBoneIndices, nullptr) << c.pszCall;
        EXPECT_EQ(p->nBones, 0u) << c.pszCall;
        EXPECT_EQ(p->nMorphCapacity, 0u) << c.pszCall;
        // The mesh still takes sizes that fit.
        EXPECT_EQ(m.b.AllocateMorphing(0, 2), 0) << c.pszCall;
    }
}

// Takes bone matrices and mesh state out into variant buffers and applies them back, checking when
// the bones are copied and when the copy is skipped.
TEST(S3DRenderBufferVariant, CopiesOutAndBack) {
    std::mt19937 rng(6);
    OneMesh m(rng, 4);
    const std::vector<float> ones(4, 1.0f);
    const float* wa[2] = {ones.data(), ones.data()};
    ASSERT_EQ(m.b.SetBoneWeightMap(0, 2, wa), 0);
    // Made before any SetBoneMatrix: identity matrices, zero offsets.
    std::unique_ptr<S3DVertexVariantBuffer> v(m.b.CreateVariantBuffer());
    ASSERT_NE(v, nullptr);
    S3DFloatMatrix got[2];
    // Filled with 9 so that a zero read back must have been written by the call.
    float offsets[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(v->GetBoneMatrix(0, 2, got, offsets), 2u);
    EXPECT_EQ(got[1].m[2][2], 1.0f);
    EXPECT_EQ(offsets[5], 0.0f);

    S3DFloatMatrix x[2] = {{{{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}}},
                           {{{3, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 3, 0}}}};
    // The variant follows the same rule as the mesh: one matrix for two bones is refused, and null
    // offsets are accepted.
    EXPECT_EQ(v->SetBoneMatrix(0, 1, x, nullptr), 1);
    ASSERT_EQ(v->SetBoneMatrix(0, 2, x, nullptr), 0);
    ASSERT_EQ(m.b.ApplyVariantBuffer(v.get(), 0, -1), 0);
    m.b.GetBoneMatrix(0, 2, got, nullptr);
    EXPECT_EQ(got[0].m[0][0], 2.0f);
    // Applied again: the bones-changed byte stays, so they are copied again.
    S3DFloatMatrix y[2] = {x[1], x[1]};
    // Puts scale 3 on bone 0 of the mesh, so reading 2 after the next apply proves that the
    // variant's matrices were copied again.
    m.b.SetBoneMatrix(0, 2, y, nullptr);
    ASSERT_EQ(m.b.ApplyVariantBuffer(v.get(), 0, -1), 0);
    m.b.GetBoneMatrix(0, 2, got, nullptr);
    EXPECT_EQ(got[0].m[0][0], 2.0f);

    // An unchanged variant applied twice copies its bones only the first time.
    std::unique_ptr<S3DVertexVariantBuffer> w(m.b.CreateVariantBuffer());
    ASSERT_EQ(m.b.ApplyVariantBuffer(w.get(), 0, -1), 0);
    // The mesh now differs from w, yet applying w a second time leaves the 3 in place, because w
    // was the last variant applied and its bones have not been changed.
    m.b.SetBoneMatrix(0, 2, y, nullptr);
    ASSERT_EQ(m.b.ApplyVariantBuffer(w.get(), 0, -1), 0);
    m.b.GetBoneMatrix(0, 2, got, nullptr);
    EXPECT_EQ(got[0].m[0][0], 3.0f);                       // not copied
    ASSERT_EQ(m.b.ApplyVariantBuffer(v.get(), 0, -1), 0);  // another variant: copied
    m.b.GetBoneMatrix(0, 2, got, nullptr);
    EXPECT_EQ(got[0].m[0][0], 2.0f);

    // Mesh state and counts.
    EXPECT_EQ(w->EnableToRenderMesh(0, 3, false), 1);  // stops at the first bad index
    // Mesh 0 was switched off before index 1 was found to be out of range, and that partial effect
    // remains after the refusal.
    EXPECT_FALSE(w->IsEnabledToRenderMesh(0));
    S3DMaterial mat;
    EXPECT_EQ(w->SetMeshMaterial(0, &mat), 0);
    EXPECT_EQ(w->GetMeshMaterial(1), nullptr);
    // The disabled state and the material travel from the variant to the buffer; the material
    // comes back as the same pointer.
    ASSERT_EQ(m.b.ApplyVariantBuffer(w.get(), 0, -1), 0);
    EXPECT_FALSE(m.b.IsEnabledToRenderMesh(0));
    EXPECT_EQ(m.b.GetMeshMaterial(0), &mat);
    S3DRenderBuffer other;
    EXPECT_EQ(other.ApplyVariantBuffer(w.get(), 0, -1), 1);  // another mesh count
    EXPECT_EQ(m.b.ApplyVariantBuffer(nullptr, 0, -1), 1);
    EXPECT_EQ(m.b.ApplyVariantBuffer(&m.b, 0, -1), 1);  // not a variant buffer
}

// A new variant may be placed at the address of one just deleted, so skipping the copy on a
// matching address alone would leave the wrong bones in the mesh.
TEST(S3DRenderBufferVariant, AVariantMadeLaterIsNeverTakenForTheLastOne) {
    std::mt19937 rng(7);
    OneMesh m(rng, 4);
    const std::vector<float> ones(4, 1.0f);
    const float* wa[1] = {ones.data()};
    ASSERT_EQ(m.b.SetBoneWeightMap(0, 1, wa), 0);
    const S3DFloatMatrix two = {{{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}}};
    const S3DFloatMatrix five = {{{5, 0, 0, 0}, {0, 5, 0, 0}, {0, 0, 5, 0}}};
    {
        // This variant becomes the last one applied and is deleted at the end of the block, before
        // the second is created.
        std::unique_ptr<S3DVertexVariantBuffer> first(m.b.CreateVariantBuffer());
        m.b.ApplyVariantBuffer(first.get(), 0, -1);
    }
    m.b.SetBoneMatrix(0, 1, &two, nullptr);
    std::unique_ptr<S3DVertexVariantBuffer> second(m.b.CreateVariantBuffer());  // holds 2
    // The mesh is moved on to 5 so that only a real copy from the second variant can bring back
    // the 2.
    m.b.SetBoneMatrix(0, 1, &five, nullptr);
    ASSERT_EQ(m.b.ApplyVariantBuffer(second.get(), 0, -1), 0);
    S3DFloatMatrix got;
    m.b.GetBoneMatrix(0, 1, &got, nullptr);
    EXPECT_EQ(got.m[0][0], 2.0f);
}

// Skinning and morphing give the same bits by the plain and the SSE kernels.
TEST(S3DRenderBufferSkin, PlainAndSseGiveTheSameBits) {
    std::vector<S3DFloatVector4> results[2];
    for (int sse = 0; sse < 2; ++sse) {
        // The feature mask is global to the process and is put back at the end of each round.
        // Nothing in between may return early, or later tests would run with the altered mask.
        const uint64_t nSaved = SSystem::g_cpuFeatures;
        SSystem::g_cpuFeatures = sse ? (nSaved | 0x8) : (nSaved & ~uint64_t(0x8));
        // Seeding inside the loop gives both rounds the same weights, matrices and targets.
        std::mt19937 rng(8);
        std::uniform_real_distribution<float> d(-1, 1);
        // An odd count leaves a last vertex over for kernels that work in groups.
        const uint32_t n = 33;
        OneMesh m(rng, n);
        std::vector<float> w0(n), w1(n);
        std::vector<uint32_t> i0(n), i1(n);
        for (uint32_t v = 0; v < n; ++v) {
            w0[v] = d(rng);
            w1[v] = v % 5 == 0 ? 0.0f : d(rng);
            i0[v] = rng() % 3;
            i1[v] = rng() % 4;  // 3 is no bone
        }
        const uint32_t* ia[2] = {i0.data(), i1.data()};
        const float* wa[2] = {w0.data(), w1.data()};
        m.b.SetBoneWeightArrays(0, 3, 2, ia);
        m.b.SetBoneWeightMap(0, 2, wa);
        S3DFloatMatrix bones[3];
        for (auto& b : bones) {
            for (auto& row : b.m) {
                for (float& x : row) {
                    x = d(rng);
                }
            }
        }
        const float offsets[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        m.b.SetBoneMatrix(0, 3, bones, offsets);
        m.b.AllocateMorphing(0, 2);
        const auto t0 = RandomVectors(rng, n), t1 = RandomVectors(rng, n);
        // The two targets use the same pair of arrays with positions and normals swapped, so
        // mixing up the two streams would change the result.
        m.b.SetMorphingTargetMesh(0, 0, n, t0.data(), t1.data(), nullptr, nullptr);
        m.b.SetMorphingTargetMesh(0, 1, n, t1.data(), t0.data(), nullptr, nullptr);
        const uint32_t targets[2] = {0, 1};
        const float weights[2] = {0.3f, 0.6f};
        m.b.SetMorphingApplication(0, targets, weights, 2);
        m.b.ApplyMorphing(m.Mesh());
        // The mesh is destroyed at the end of the round, so its 33 positions and 33 normals are
        // copied out first.
        results[sse].assign(m.Mesh()->pCurrentPositions, m.Mesh()->pCurrentPositions + n);
        results[sse].insert(results[sse].end(), m.Mesh()->pCurrentNormals,
                            m.Mesh()->pCurrentNormals + n);
        SSystem::g_cpuFeatures = nSaved;
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    // Each vector is 16 bytes, so 66 x 16 = 1056 bytes are compared, fourth components included.
    EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * 16), 0);
}

// The morph targets of a mesh take at most kMaxMorphBytes together (84 bytes
// a target and vertex, 9 a target): a count beyond gives 1 and leaves the
// mesh without morph data, one at the bound is taken.
TEST(S3DRenderBufferMorph, TargetCountIsBoundedByTheMorphBudget) {
    const uint64_t nBudget = S3DRenderBuffer::kMaxMorphBytes;
    struct Case {
        uint32_t nVertices;
        uint32_t nTargets;
        int nResult;
    };
    // One target costs 84 x vertices + 9 bytes: 93 for one vertex and 681 for eight. Dividing the
    // budget by that gives the largest count that fits, and one more goes over. The last row asks
    // for 5000 x 84,009 = 420,045,000 bytes.
    const Case cases[] = {
        {1, uint32_t(nBudget / 93), 0},
        {1, uint32_t(nBudget / 93) + 1, 1},
        {8, uint32_t(nBudget / 681), 0},
        {8, uint32_t(nBudget / 681) + 1, 1},
        {1, 0x7FFFFFFFu, 1},
        {1000, 5000, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.nVertices << " " << k.nTargets);
        std::mt19937 rng(3);
        OneMesh m(rng, k.nVertices);
        EXPECT_EQ(m.b.AllocateMorphing(0, k.nTargets), k.nResult);
        // Capacity and storage have to agree: a refusal leaves a capacity of 0 and no position
        // array, an accepted call records the exact count.
        EXPECT_EQ(m.Mesh()->nMorphCapacity, k.nResult == 0 ? k.nTargets : 0u);
        EXPECT_EQ(m.Mesh()->pTargetPositions == nullptr, k.nResult != 0);
        // A mesh refused keeps taking a count within the budget.
        if (k.nResult != 0) {
            EXPECT_EQ(m.b.AllocateMorphing(0, 2), 0);
        }
    }
}
