// Binary pose files from outside: random bytes and mutations of poses the
// writer saved, read by LoadPoseStream. A pose that reads is used first:
// every track and morph sampled, the pose laid onto a model made of its
// names, the model skinned and drawn, IK chains solved, the bone physics
// stepped and a key pose recorded from it (scene_eval_support.h). Then it
// is saved, and the saved file must read again. The first round trip may drop what the file
// could not say again (weights beyond whole frames); entries of one name
// change places on every read (each goes in front of its equal), so from
// the second save on every other save must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/scene/pose/s3d_model_pose.h"
#include "s_test_memory_file.h"
#include "scene_eval_support.h"

using namespace MirelGL;

namespace {

// Reads the file into a fresh pose and saves it; traps when either fails.
std::vector<uint8_t> PoseFuzzRoundTrip(const std::vector<uint8_t>& bytes) {
    s_test::MemoryFile file(bytes);
    S3DModelPose pose;
    if (pose.LoadPoseStream(&file) != 0) {
        __builtin_trap();
    }
    s_test::MemoryFile saved;
    if (pose.SavePoseStream(&saved) != 0) {
        __builtin_trap();
    }
    return saved.m_bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    s_test::MemoryFile file(std::vector<uint8_t>(pData, pData + nSize));
    S3DModelPose pose;
    if (pose.LoadPoseStream(&file) != 0) {
        return 0;
    }
    fuzz_scene::EvalPose(pose);
    s_test::MemoryFile saved;
    if (pose.SavePoseStream(&saved) != 0) {
        __builtin_trap();
    }
    const std::vector<uint8_t> second = PoseFuzzRoundTrip(saved.m_bytes);
    const std::vector<uint8_t> third = PoseFuzzRoundTrip(second);
    if (PoseFuzzRoundTrip(third) != second) {
        __builtin_trap();
    }
    return 0;
}
