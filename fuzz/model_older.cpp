// Older model files from outside: random bytes and mutations of files the
// tests' writer lays out, read by the older model loader with the host's
// PNG codecs. A model that loads is used first (a fixed pose of its names
// evaluated on it, skinned, drawn, IK chains solved and the bone physics
// stepped: scene_eval_support.h), then saved in the binary form, which must
// load again.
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
        return true;
    }();
    (void)s_bReady;
    s_test::MemoryFile file(std::vector<uint8_t>(pData, pData + nSize));
    S3DModelBuffer model;
    S3DModelMDFLoader loader;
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
    S3DStdModelLoader binary;
    if (binary.LoadModel(&again, &saved) != 0) {
        __builtin_trap();
    }
    return 0;
}
