// The binary pose file beside assimp's binary glTF on the same animation:
// 100 joints of 300 frames with rotation, offset and zoom tracks, made by
// the benchmark converter (bench/support/) and saved both ways.
//
// - Loading: S3DModelPose::LoadPoseStream over the saved file in memory
//   against assimp's importer reading the .glb from memory.
// - Saving: SavePoseStream against assimp's glb2 exporter.
#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/scene/pose/s3d_model_pose.h"
#include "common/system/s_file_interface.h"
#include "support/model_assimp_convert.h"

namespace {

using namespace MirelGL;

// Measures reading and writing of one generated animation in two formats, with all files held in
// memory. The first benchmark to run builds the shared data: a generated scene, the pose converted
// from it, and both saved forms. The load benchmarks read those saved bytes, while the save
// benchmarks start again from the pose and the scene. If a build step fails, the result is
// remembered and each benchmark skips with an error.
constexpr uint32_t kPoseBenchJoints = 100;
constexpr uint32_t kPoseBenchFrames = 300;

struct PoseBenchData {
    std::unique_ptr<aiScene> scene;
    S3DModelPose pose;
    std::vector<uint8_t> pose_file;
    std::vector<uint8_t> glb;
    bool ready = false;
};

// Both statics are set up on the first call only, so the build runs once however many benchmarks
// ask for it, and a failed build is not tried again. The steps depend on each other: the pose
// comes from the scene, and the two files come from the pose and the scene.
PoseBenchData& PoseBenchGet() {
    static PoseBenchData s_data;
    static const bool s_bBuilt = [] {
        s_data.scene.reset(QgxBench::BuildAssimpPoseScene(kPoseBenchJoints, kPoseBenchFrames));
        // The converter must report all 100 joints; a partial conversion would make the two
        // formats carry different amounts of data.
        if (QgxBench::ConvertAssimpAnimation(s_data.scene.get(), s_data.pose) != kPoseBenchJoints) {
            return false;
        }
        QgxBench::GrowingMemoryFile file;
        if (s_data.pose.SavePoseStream(&file) != 0) {
            return false;
        }
        s_data.pose_file = file.bytes;
        Assimp::Exporter exporter;
        const aiExportDataBlob* pBlob = exporter.ExportToBlob(s_data.scene.get(), "glb2");
        if (pBlob == nullptr) {
            return false;
        }
        // The blob belongs to the exporter and goes away with it at the end of this lambda, so its
        // bytes are copied out here.
        const auto* p = static_cast<const uint8_t*>(pBlob->data);
        s_data.glb.assign(p, p + pBlob->size);
        return true;
    }();
    s_data.ready = s_bBuilt;
    return s_data;
}

void BM_PoseFileLoad(benchmark::State& state) {
    PoseBenchData& data = PoseBenchGet();
    if (!data.ready) {
        state.SkipWithError("the benchmark animation could not be built");
        return;
    }
    QgxBench::GrowingMemoryFile file;
    file.bytes = data.pose_file;
    uint32_t nFrames = 0;
    for (auto _ : state) {
        S3DModelPose pose;
        // The previous iteration leaves the position behind the data it read, so the file is
        // rewound before each load. The pose is new each time, which puts its construction and
        // destruction into the measured time.
        file.position = 0;
        benchmark::DoNotOptimize(pose.LoadPoseStream(&file));
        // The number of rotation keys of the first joint stands for the frame count; a pose
        // without joints reports 0 instead of reaching for an element that is not there.
        nFrames = pose.m_joints.GetLength() != 0
                      ? pose.m_joints.GetAt(0)->m_value->m_rotationTrack.GetLength()
                      : 0;
    }
    state.counters["frames"] = nFrames;
    // The rate refers to this format's own file size. As the two files differ in size, compare the
    // times between formats, not the bytes per second.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.pose_file.size()));
}
BENCHMARK(BM_PoseFileLoad)->Unit(benchmark::kMillisecond);

void BM_AssimpGlbAnimationImport(benchmark::State& state) {
    PoseBenchData& data = PoseBenchGet();
    if (!data.ready) {
        state.SkipWithError("the benchmark animation could not be built");
        return;
    }
    uint32_t nKeys = 0;
    for (auto _ : state) {
        Assimp::Importer importer;
        // Flags of 0 ask for no post-processing, so the import alone is timed; the hint "glb"
        // names the format, since memory has no file extension. The importer owns the scene, so
        // the key count is read before the iteration ends.
        const aiScene* pScene =
            importer.ReadFileFromMemory(data.glb.data(), data.glb.size(), 0, "glb");
        nKeys = pScene != nullptr && pScene->mNumAnimations != 0 &&
                        pScene->mAnimations[0]->mNumChannels != 0
                    ? pScene->mAnimations[0]->mChannels[0]->mNumRotationKeys
                    : 0;
    }
    state.counters["frames"] = nKeys;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.glb.size()));
}
BENCHMARK(BM_AssimpGlbAnimationImport)->Unit(benchmark::kMillisecond);

void BM_PoseFileSave(benchmark::State& state) {
    PoseBenchData& data = PoseBenchGet();
    if (!data.ready) {
        state.SkipWithError("the benchmark animation could not be built");
        return;
    }
    QgxBench::GrowingMemoryFile file;
    for (auto _ : state) {
        // Clearing drops the content but keeps the allocated room, so after the first save the
        // buffer need not grow again.
        file.bytes.clear();
        file.position = 0;
        benchmark::DoNotOptimize(data.pose.SavePoseStream(&file));
    }
}
BENCHMARK(BM_PoseFileSave)->Unit(benchmark::kMillisecond);

void BM_AssimpGlbAnimationExport(benchmark::State& state) {
    PoseBenchData& data = PoseBenchGet();
    if (!data.ready) {
        state.SkipWithError("the benchmark animation could not be built");
        return;
    }
    for (auto _ : state) {
        // The exporter keeps the blob it returns, so a new one per iteration also frees the
        // previous result; its setup and cleanup are part of the measured time.
        Assimp::Exporter exporter;
        benchmark::DoNotOptimize(exporter.ExportToBlob(data.scene.get(), "glb2"));
    }
}
BENCHMARK(BM_AssimpGlbAnimationExport)->Unit(benchmark::kMillisecond);

}  // namespace
