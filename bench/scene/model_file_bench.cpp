// The binary model file beside assimp's binary glTF on the same model: a
// skinned test model of assimp's test set, repeated to about 100,000
// vertices, with 4 PNG textures of 256 x 256 (benchmark converter in
// bench/support/).
//
// - Loading: S3DStdModelLoader over the saved file in memory, PNG textures
//   decoded, against assimp's importer reading the same model as .glb from
//   memory.
// - Saving: S3DStdModelSaver writing the model with the PNG encoder against
//   assimp's glb2 exporter writing the scene to a blob.
//
// Both sides carry the source's skeleton: every copy of the meshes is
// skinned by the same bones (a bones section with its weight maps, glTF
// skins).
#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/system/s_file_interface.h"
#include "support/model_assimp_convert.h"

namespace {

using namespace MirelGL;

constexpr const char* kModelFileBenchSource = "/usr/share/assimp/models/X/Testwuson.X";

struct ModelFileBenchData {
    std::unique_ptr<aiScene> scene;
    S3DModelBuffer model;
    std::vector<uint8_t> mdfx;
    std::vector<uint8_t> glb;
    bool ready = false;
};

ModelFileBenchData& ModelFileBenchGet() {
    static ModelFileBenchData s_data;
    static const bool s_bBuilt = [] {
        RegisterStandardImageCodecs();
        s_data.scene.reset(QgxBench::BuildAssimpBenchScene(kModelFileBenchSource, 100000, 4, 256));
        if (!s_data.scene || QgxBench::ConvertAssimpScene(s_data.scene.get(), s_data.model) == 0) {
            return false;
        }
        QgxBench::GrowingMemoryFile file;
        S3DStdModelSaver saver;
        saver.SetImageMIMEType(u"image/png", nullptr);
        if (saver.SaveModel(&file, &s_data.model) != 0) {
            return false;
        }
        s_data.mdfx = file.bytes;
        Assimp::Exporter exporter;
        const aiExportDataBlob* pBlob = exporter.ExportToBlob(s_data.scene.get(), "glb2");
        if (pBlob == nullptr) {
            return false;
        }
        const auto* p = static_cast<const uint8_t*>(pBlob->data);
        s_data.glb.assign(p, p + pBlob->size);
        return true;
    }();
    s_data.ready = s_bBuilt;
    return s_data;
}

void BM_ModelFileLoad(benchmark::State& state) {
    ModelFileBenchData& data = ModelFileBenchGet();
    if (!data.ready) {
        state.SkipWithError("the benchmark model could not be built");
        return;
    }
    QgxBench::GrowingMemoryFile file;
    file.bytes = data.mdfx;
    uint32_t nVertices = 0;
    uint32_t nTextures = 0;
    uint32_t nBones = 0;
    for (auto _ : state) {
        S3DModelBuffer model;
        file.position = 0;
        S3DStdModelLoader loader;
        benchmark::DoNotOptimize(loader.LoadModel(&model, &file));
        nVertices = model.m_vertices.GetLength();
        nTextures = model.GetTextureLibrary()->GetOwnCount();
        nBones = model.m_bones.GetLength();
    }
    state.counters["bones"] = nBones;
    state.counters["vertices"] = nVertices;
    state.counters["textures"] = nTextures;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.mdfx.size()));
}
BENCHMARK(BM_ModelFileLoad)->Unit(benchmark::kMillisecond);

void BM_AssimpGlbImport(benchmark::State& state) {
    ModelFileBenchData& data = ModelFileBenchGet();
    if (!data.ready) {
        state.SkipWithError("the benchmark model could not be built");
        return;
    }
    for (auto _ : state) {
        Assimp::Importer importer;
        benchmark::DoNotOptimize(
            importer.ReadFileFromMemory(data.glb.data(), data.glb.size(), 0, "glb"));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.glb.size()));
}
BENCHMARK(BM_AssimpGlbImport)->Unit(benchmark::kMillisecond);

void BM_ModelFileSave(benchmark::State& state) {
    ModelFileBenchData& data = ModelFileBenchGet();
    if (!data.ready) {
        state.SkipWithError("the benchmark model could not be built");
        return;
    }
    QgxBench::GrowingMemoryFile file;
    for (auto _ : state) {
        file.bytes.clear();
        file.position = 0;
        S3DStdModelSaver saver;
        saver.SetImageMIMEType(u"image/png", nullptr);
        benchmark::DoNotOptimize(saver.SaveModel(&file, &data.model));
    }
}
BENCHMARK(BM_ModelFileSave)->Unit(benchmark::kMillisecond);

void BM_AssimpGlbExport(benchmark::State& state) {
    ModelFileBenchData& data = ModelFileBenchGet();
    if (!data.ready) {
        state.SkipWithError("the benchmark model could not be built");
        return;
    }
    for (auto _ : state) {
        Assimp::Exporter exporter;
        benchmark::DoNotOptimize(exporter.ExportToBlob(data.scene.get(), "glb2"));
    }
}
BENCHMARK(BM_AssimpGlbExport)->Unit(benchmark::kMillisecond);

}  // namespace
