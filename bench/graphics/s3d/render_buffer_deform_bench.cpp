// The render buffer's deformation and drawing beside the same work written
// with Eigen, in the same run: skinning 100,000 vertices with four bones each
// (positions and normals, work arrays zeroed first) through ApplySkinning
// against an Eigen loop over the same bone indices, weights and matrices;
// morphing with three targets (positions and normals: the base with the
// remaining weight plus three weighted targets) through ApplyMorphing
// against Eigen axpy; and RenderBufferTo of 10,000 meshes into a counting
// sink, once with every mesh under one state record and once with a state
// change before every mesh. One thread; arrays from the C library's
// allocator on the Eigen side and the buffer's stack heap on the other.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cstdint>
#include <random>
#include <vector>

#include "common/kernels/vsl_processor.h"
#include "common/graphics/s3d/s3d_render_buffer.h"

using namespace MirelGL;

namespace {

constexpr uint32_t kVertices = 100000;
constexpr uint32_t kBones = 32;
constexpr uint32_t kSlots = 4;

using EMat = Eigen::Matrix3f;
using EVecs = Eigen::Map<Eigen::Matrix<float, 4, Eigen::Dynamic>>;
using ECVecs = Eigen::Map<const Eigen::Matrix<float, 4, Eigen::Dynamic>>;

struct Model {
    std::vector<S3DFloatVector4> pos, nrm, targets[3];
    std::vector<float> weights[kSlots];
    std::vector<uint32_t> bones[kSlots];
    std::vector<S3DFloatMatrix> matrices;
    std::vector<float> offsets;

    Model() {
        qgxEnableProcessorType(0);
        std::mt19937 rng(60);
        std::uniform_real_distribution<float> d(-1, 1);
        auto vectors = [&] {
            std::vector<S3DFloatVector4> v(kVertices);
            for (auto& x : v) {
                x = {d(rng), d(rng), d(rng), 0.0f};
            }
            return v;
        };
        pos = vectors();
        nrm = vectors();
        for (auto& t : targets) {
            t = vectors();
        }
        for (uint32_t s = 0; s < kSlots; ++s) {
            weights[s].resize(kVertices);
            bones[s].resize(kVertices);
            for (uint32_t i = 0; i < kVertices; ++i) {
                weights[s][i] = 0.25f + 0.1f * d(rng);
                bones[s][i] = static_cast<uint32_t>(rng() % kBones);
            }
        }
        matrices.resize(kBones);
        for (auto& m : matrices) {
            for (auto& row : m.m) {
                for (float& x : row) {
                    x = d(rng);
                }
            }
        }
        offsets.resize(3 * kBones);
        for (float& x : offsets) {
            x = d(rng);
        }
    }
};

const Model& TheModel() {
    static Model model;
    return model;
}

EMat ToEigen(const S3DFloatMatrix& m) {
    EMat e;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            e(r, c) = m.m[r][c];
        }
    }
    return e;
}

void BM_RenderBufferSkinning(benchmark::State& state) {
    const Model& m = TheModel();
    S3DRenderBuffer b;
    b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, kVertices, m.pos.data(), m.nrm.data(), nullptr,
                              nullptr, nullptr);
    const uint32_t* ia[kSlots] = {m.bones[0].data(), m.bones[1].data(), m.bones[2].data(),
                                  m.bones[3].data()};
    const float* wa[kSlots] = {m.weights[0].data(), m.weights[1].data(), m.weights[2].data(),
                               m.weights[3].data()};
    b.SetBoneWeightArrays(0, kBones, kSlots, ia);
    b.SetBoneWeightMap(0, kSlots, wa);
    b.SetBoneMatrix(0, kBones, m.matrices.data(), m.offsets.data());
    S3DRenderMesh* p = b.GetMesh(0);
    for (auto _ : state) {
        p->bSkinDirty = true;
        b.ApplySkinning(p);
        benchmark::DoNotOptimize(p->pCurrentPositions);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}
BENCHMARK(BM_RenderBufferSkinning)->Unit(benchmark::kMicrosecond);

void BM_EigenSkinning(benchmark::State& state) {
    const Model& m = TheModel();
    std::vector<EMat> mats;
    std::vector<Eigen::Vector3f> offs;
    for (uint32_t b = 0; b < kBones; ++b) {
        mats.push_back(ToEigen(m.matrices[b]));
        offs.emplace_back(m.offsets[3 * b], m.offsets[3 * b + 1], m.offsets[3 * b + 2]);
    }
    std::vector<float> outPos(4 * kVertices), outNrm(4 * kVertices);
    ECVecs src(&m.pos[0].x, 4, kVertices);
    ECVecs srcN(&m.nrm[0].x, 4, kVertices);
    EVecs dst(outPos.data(), 4, kVertices);
    EVecs dstN(outNrm.data(), 4, kVertices);
    for (auto _ : state) {
        dst.setZero();
        dstN.setZero();
        for (uint32_t s = 0; s < kSlots; ++s) {
            for (uint32_t i = 0; i < kVertices; ++i) {
                const float w = m.weights[s][i];
                const uint32_t b = m.bones[s][i];
                if (w != 0.0f && b < kBones) {
                    dst.col(i).head<3>() += (mats[b] * src.col(i).head<3>() + offs[b]) * w;
                    dstN.col(i).head<3>() += (mats[b] * srcN.col(i).head<3>()) * w;
                }
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}
BENCHMARK(BM_EigenSkinning)->Unit(benchmark::kMicrosecond);

void BM_RenderBufferMorphing(benchmark::State& state) {
    const Model& m = TheModel();
    S3DRenderBuffer b;
    b.AddIndexedPrimitiveList(nullptr, 0, 0, 0, kVertices, m.pos.data(), m.nrm.data(), nullptr,
                              nullptr, nullptr);
    b.AllocateMorphing(0, 3);
    for (uint32_t t = 0; t < 3; ++t) {
        b.SetMorphingTargetMesh(0, t, kVertices, m.targets[t].data(), m.targets[t].data(), nullptr,
                                nullptr);
    }
    const uint32_t targets[3] = {0, 1, 2};
    const float weights[3] = {0.2f, 0.3f, 0.1f};
    b.SetMorphingApplication(0, targets, weights, 3);
    S3DRenderMesh* p = b.GetMesh(0);
    for (auto _ : state) {
        p->bMorphDirty = true;
        b.ApplyMorphing(p);
        benchmark::DoNotOptimize(p->pCurrentPositions);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}
BENCHMARK(BM_RenderBufferMorphing)->Unit(benchmark::kMicrosecond);

void BM_EigenMorphing(benchmark::State& state) {
    const Model& m = TheModel();
    const Eigen::Index n = 4 * kVertices;
    using ECVec = Eigen::Map<const Eigen::VectorXf>;
    std::vector<float> outPos(n), outNrm(n);
    Eigen::Map<Eigen::VectorXf> dst(outPos.data(), n), dstN(outNrm.data(), n);
    const ECVec base(&m.pos[0].x, n), baseN(&m.nrm[0].x, n);
    const ECVec t0(&m.targets[0][0].x, n), t1(&m.targets[1][0].x, n), t2(&m.targets[2][0].x, n);
    for (auto _ : state) {
        dst.setZero();
        dstN.setZero();
        dst += 0.4f * base;
        dst += 0.2f * t0;
        dst += 0.3f * t1;
        dst += 0.1f * t2;
        dstN += 0.4f * baseN;
        dstN += 0.2f * t0;
        dstN += 0.3f * t1;
        dstN += 0.1f * t2;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kVertices);
}
BENCHMARK(BM_EigenMorphing)->Unit(benchmark::kMicrosecond);

// A sink that counts the calls and keeps nothing.
class CountingSink : public S3DRenderBuffer {
public:
    uint64_t m_nCalls = 0;
    int PushTransformation() override { return Count(); }
    int PopTransformation() override { return Count(); }
    int SetMatrixTransformation(const double*, const double*, const S3DColorTransform*,
                                uint32_t) override {
        return Count();
    }
    int SetOptionalFeature(uint32_t, uint32_t, const void*, size_t) override { return Count(); }
    int GetOptionalFeature(uint32_t, uint32_t, void*, size_t) override { return Count(); }
    int ClearShaderParameters() override { return Count(); }
    int SetShaderParameter(const char16_t*, uint32_t, const void*, uint32_t) override {
        return Count();
    }
    int AddIndexedPrimitiveList(S3DMaterial*, uint32_t, uint32_t, uint32_t, uint32_t,
                                const S3DFloatVector4*, const S3DFloatVector4*, const float*,
                                const S3DColorTransform*, const uint32_t*) override {
        return Count();
    }

private:
    int Count() {
        ++m_nCalls;
        return 0;
    }
};

void BM_RenderBufferDraw(benchmark::State& state) {
    const bool bChangeEveryMesh = state.range(0) != 0;
    const S3DFloatVector4 quad[4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 0}};
    const uint32_t idx[6] = {0, 1, 2, 1, 3, 2};
    S3DRenderBuffer b;
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (uint32_t i = 0; i < 10000; ++i) {
        if (i % 100 == 0) {
            const double offset[3] = {double(i), 0, 0};
            b.SetMatrixTransformation(identity, offset, nullptr, 0);
        }
        if (bChangeEveryMesh) {
            b.SetShadingFlag((i & 1) != 0 ? 0x4 : 0x2);
        }
        b.AddIndexedTriangleList(nullptr, 0, 2, 4, quad, nullptr, nullptr, nullptr, idx);
    }
    CountingSink sink;
    for (auto _ : state) {
        b.RenderBufferTo(&sink, 0, 0, -1, 0, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
    state.counters["sink_calls_per_frame"] =
        static_cast<double>(sink.m_nCalls) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RenderBufferDraw)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
