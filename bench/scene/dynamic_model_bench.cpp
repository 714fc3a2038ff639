// The frame budget of animated models: UpdateFrame of 20 dynamic model
// items, each with 100 physics bones (10 chains of 10) driven by two pose
// animators (a looping walk and a half-weight overlay with rotation
// tracks on every bone), then the physics step of the frame. Recorded
// alone; each iteration is one frame (an update of 16 ms, then the frame's
// work).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/scene/model/s3d_dynamic_model_item.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/scene/pose/s3d_model_pose.h"

namespace {

using namespace MirelGL;

// Builds animated skeletons in code and times them frame by frame. A DynamicBenchModel wires its
// own bones, two poses and an item together by pointer, and a bone and its joints share one name.
// The benchmark builds the models before the timed loop, so only Update and UpdateFrame are
// measured. The models live across iterations, so a frame starts from the state the last one left.
constexpr int kDynamicModels = 20;
constexpr int kDynamicChains = 10;
constexpr int kDynamicChainBones = 10;
constexpr int kDynamicFrames = 30;

// Gives each bone its own three-character name: chain 0, bone 0 is cAa and chain 9, bone 9 is cJj.
std::u16string DynamicBenchName(int c, int b) {
    return u"c" + std::u16string(1, char16_t(u'A' + c)) + std::u16string(1, char16_t(u'a' + b));
}

struct DynamicBenchModel {
    S3DModelBuffer model;
    S3DModelPose walk;
    S3DModelPose overlay;
    std::unique_ptr<S3DDynamicModelItem> item;

    explicit DynamicBenchModel(std::mt19937& rng) {
        std::uniform_real_distribution<double> unit(-0.2, 0.2);
        walk.m_metaInfo.m_duration = 1000;
        overlay.m_metaInfo.m_duration = 1000;
        for (int c = 0; c < kDynamicChains; ++c) {
            S3DScene::Space* pParent = &model.m_rootSpace;
            for (int b = 0; b < kDynamicChainBones; ++b) {
                auto* pBone = new S3DModelBoneSpace();
                pBone->m_boneFlags = S3DModelBoneSpace::boneFlagPhysics;
                // A chain's first bone stands at x = c, one unit from the next chain; a later bone
                // sits 0.5 below its parent, the same offset as the parent's handle.
                pBone->m_position = b == 0 ? S3DVector(c, 0, 0) : S3DVector(0, -0.5, 0);
                pBone->m_handle = {0, -0.5, 0};
                pBone->m_modelBuffer = &model;
                pParent->AddSpace(pBone);
                const std::u16string name = DynamicBenchName(c, b);
                model.m_bones.SetAt(name.c_str(), pBone);
                for (S3DModelPose* pPose : {&walk, &overlay}) {
                    auto* pJoint = new S3DModelPose::Joint();
                    for (int f = 0; f < kDynamicFrames; ++f) {
                        const double x = unit(rng);
                        // Dividing (1, x) by its length gives a unit quaternion, a turn of 2
                        // atan(x) about the x axis: x = 0.2 turns by about 22.6 degrees.
                        const double l = std::sqrt(1.0 + x * x);
                        pJoint->m_rotationTrack.AddElement(S3DQuaternion(1.0 / l, x / l, 0, 0));
                    }
                    pPose->AddJoint(name.c_str(), pJoint);
                }
                pParent = pBone;
            }
        }
        model.m_physicsBones = true;
        model.m_rootSpace.ResetPhysics();
        item = std::make_unique<S3DDynamicModelItem>();
        item->SetVertexBuffer(&model);
        auto* pWalk = new S3DModelPoseAnimator();
        pWalk->m_pose = &walk;
        pWalk->m_playing = true;
        pWalk->m_loop = true;
        pWalk->m_loopEnd = 1.0;
        auto* pOverlay = new S3DModelPoseAnimator();
        pOverlay->m_pose = &overlay;
        pOverlay->m_priority = 1;
        pOverlay->m_weight = 0.5;
        pOverlay->m_playing = true;
        pOverlay->m_loop = true;
        pOverlay->m_loopEnd = 1.0;
        item->AddAnimator(pWalk);
        item->AddAnimator(pOverlay);
    }
    // The item works on pointers to model, walk and overlay, so it is emptied and destroyed while
    // these members still exist.
    ~DynamicBenchModel() {
        item->RemoveAllAnimators();
        item.reset();
    }
};

void BM_UpdateFrame20Models(benchmark::State& state) {
    std::mt19937 rng(3);
    // Held by pointer because the bones and items keep addresses of members, which must not move
    // when the vector grows.
    std::vector<std::unique_ptr<DynamicBenchModel>> models;
    for (int i = 0; i < kDynamicModels; ++i) {
        models.push_back(std::make_unique<DynamicBenchModel>(rng));
    }
    for (auto _ : state) {
        for (auto& m : models) {
            m->item->Update(nullptr, 16);
            m->item->UpdateFrame(&m->model);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kDynamicModels);
}
BENCHMARK(BM_UpdateFrame20Models);

}  // namespace
