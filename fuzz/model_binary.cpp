// Binary model files from outside: random bytes and mutations of files the
// saver wrote, read by the standard model loader with the host's PNG
// codecs. A model that loads is used first: its poses and a fixed pose of
// its names evaluated on it, skinned, drawn, IK chains solved and the bone
// physics stepped (scene_eval_support.h). Then it is saved; the saved file
// must load again, and
// save and load once more. The first round trip may fill in what the file
// left out (an empty normal list read back as zeros, say); from the second
// save on the mesh count and the file's size must stay the same (groups of
// one name change order on every load, so the bytes may not).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "s_test_memory_file.h"
#include "scene_eval_support.h"

using namespace MirelGL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const bool s_bReady = [] {
        RegisterStandardImageCodecs();
        // keep a mesh's arrays small enough for the fuzzer's memory limit
        S3DStdModelLoader::m_nMaxMeshVertices = 1u << 16;
        S3DStdModelLoader::m_nMaxMeshIndices = 1u << 18;
        return true;
    }();
    (void)s_bReady;
    s_test::MemoryFile file(std::vector<uint8_t>(pData, pData + nSize));
    S3DModelBuffer model;
    S3DStdModelLoader loader;
    if (loader.LoadModel(&model, &file) != 0) {
        return 0;
    }
    fuzz_scene::EvalModel(model);
    S3DStdModelSaver saver;
    saver.SetImageMIMEType(u"image/png", nullptr);
    s_test::MemoryFile saved;
    if (saver.SaveModel(&saved, &model) != 0) {
        __builtin_trap();
    }
    S3DModelBuffer again;
    saved.m_nPos = 0;
    if (loader.LoadModel(&again, &saved) != 0) {
        __builtin_trap();
    }
    s_test::MemoryFile second;
    if (saver.SaveModel(&second, &again) != 0) {
        __builtin_trap();
    }
    S3DModelBuffer third;
    second.m_nPos = 0;
    s_test::MemoryFile last;
    if (loader.LoadModel(&third, &second) != 0 || saver.SaveModel(&last, &third) != 0) {
        __builtin_trap();
    }
    if (third.GetMeshCount() != again.GetMeshCount() ||
        last.m_bytes.size() != second.m_bytes.size()) {
        __builtin_trap();
    }
    return 0;
}
