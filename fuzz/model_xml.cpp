// XML model files from outside: random and mutated documents read by the
// XML model loader, every texture the document names served from memory
// (a small PNG) so that nothing on the disk is touched. A model that loads
// is used first: its poses and a fixed pose of its names evaluated on it,
// skinned, drawn, IK chains solved and the bone physics stepped
// (scene_eval_support.h). Then it is saved in the XML form, read again and
// saved once more.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/image/mgl_codec_registry.h"
#include "common/image/mgl_image.h"
#include "common/image/mgl_image_buffer.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "s_test_memory_file.h"
#include "scene_eval_support.h"

using namespace MirelGL;

namespace {

std::vector<uint8_t> g_modelXmlImage;

// The model file in memory: every path it opens for reading is the small
// PNG, every file it creates a fresh memory file, and no name exists.
class ModelXmlFuzzFile : public s_test::MemoryFile {
public:
    using s_test::MemoryFile::MemoryFile;
    SSystem::SFileInterface* NewOpen(const char16_t*, uint32_t nMode) override {
        if ((nMode & SSystem::SFILE_OPEN_CREATE) != 0) {
            return new s_test::MemoryFile();
        }
        return new s_test::MemoryFile(g_modelXmlImage);
    }
    bool IsExistingFile(const char16_t*) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const bool s_bReady = [] {
        RegisterStandardImageCodecs();
        // keep a mesh's arrays small enough for the fuzzer's memory limit
        S3DStdXMLModelLoader::m_nMaxXMLMeshVertices = 1 << 14;
        MGLImage image;
        MGLImageBufferInfo info;
        mglInitImageBufferInfo(&info);
        info.format = formatARGB;
        info.depth = 32;
        info.width = 2;
        info.height = 2;
        image.CreateBuffer(&info, 0, 1, 0);
        s_test::MemoryFile png;
        MGLImageEncoderManager::EncodeImage(&png, &image, u"image/png", 100);
        g_modelXmlImage = png.m_bytes;
        return true;
    }();
    (void)s_bReady;
    if (nSize > (1u << 20)) {
        return 0;
    }
    ModelXmlFuzzFile file(std::vector<uint8_t>(pData, pData + nSize));
    S3DModelBuffer model;
    S3DStdXMLModelLoader loader;
    if (loader.LoadModel(&model, &file) != 0) {
        return 0;
    }
    fuzz_scene::EvalModel(model);
    S3DStdXMLModelSaver saver;
    saver.SetImageMIMEType(u"image/png", u"png");
    ModelXmlFuzzFile saved;
    if (saver.SaveModel(&saved, &model) != 0) {
        __builtin_trap();
    }
    saved.m_nPos = 0;
    S3DModelBuffer again;
    if (loader.LoadModel(&again, &saved) == 0) {
        ModelXmlFuzzFile second;
        saver.SaveModel(&second, &again);
    }
    return 0;
}
