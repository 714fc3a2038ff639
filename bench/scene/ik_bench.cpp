// The bone IK solver: SolveIK of a chain of four joints (five bones under
// the model's root) toward targets that alternate between reachable and out
// of reach, in ns a solve. Recorded alone: no analytic IK library stands
// beside it.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/model/s3d_model_ik.h"

namespace {

using namespace MirelGL;

void BM_SolveIKFourJoints(benchmark::State& state) {
    S3DModelBuffer model;
    S3DModelBoneSpace* pParent = &model.m_rootSpace;
    std::vector<S3DModelBoneSpace*> bones;
    for (int i = 0; i < 5; ++i) {
        auto* pBone = new S3DModelBoneSpace();
        pBone->m_position = {0.0, i == 0 ? 0.0 : 1.0, 0.0};
        pBone->m_handle = {0.0, 1.0, 0.0};
        pParent->AddSpace(pBone);
        const char16_t name[] = {u'b', char16_t(u'0' + i), 0};
        model.m_bones.SetAt(name, pBone);
        bones.push_back(pBone);
        pParent = pBone;
    }
    std::vector<S3DMatrix> rest;
    for (S3DModelBoneSpace* pBone : bones) {
        rest.push_back(pBone->m_matrix);
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(-3.0, 3.0);
    std::vector<S3DVector> targets(64);
    for (S3DVector& t : targets) {
        t = {unit(rng), unit(rng) + 2.0, unit(rng)};
    }
    const S3DMatrix target;
    size_t n = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < bones.size(); ++i) {
            bones[i]->m_matrix = rest[i];
        }
        SolveIK(bones.back(), targets[n++ & 63], target, 4, 0.5);
        benchmark::DoNotOptimize(bones.back()->m_matrix);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SolveIKFourJoints);

}  // namespace
