// The XML model file beside assimp's Collada (.dae) on the same model: the
// skinned test model of the binary model file's benchmark (about 100,000
// vertices, 4 PNG textures of 256 x 256, converted by bench/support/).
//
// - Loading: S3DStdXMLModelLoader over the saved document in memory, the
//   PNG texture files beside it served from memory and decoded, against
//   assimp's importer reading the same model as .dae from memory.
// - Saving: S3DStdXMLModelSaver writing the document and the PNG texture
//   files into memory against assimp's Collada exporter writing the scene
//   to a blob.
#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/image/codecs/mgl_standard_image_codecs.h"
#include "common/scene/model/files/s3d_model_files.h"
#include "common/scene/model/s3d_model_buffer.h"
#include "common/system/s_file_interface.h"
#include "support/model_assimp_convert.h"

namespace {

using namespace MirelGL;

constexpr const char* kModelXmlBenchSource = "/usr/share/assimp/models/X/Testwuson.X";

using ModelXmlBenchFolder = std::map<std::u16string, std::vector<uint8_t>>;

// A file in memory that grows with what is written; the paths it opens are
// files of a folder in memory (a created file lands there when closed).
class ModelXmlBenchFile : public SSystem::SFileInterface {
public:
    std::vector<uint8_t> bytes;
    uint64_t position = 0;
    ModelXmlBenchFolder* folder = nullptr;
    std::u16string name;  // where a created file goes when closed

    ~ModelXmlBenchFile() override {
        if (folder != nullptr && !name.empty()) {
            (*folder)[name] = bytes;
        }
    }
    uint32_t Read(void* p, uint32_t n) override {
        const uint64_t left = position < bytes.size() ? bytes.size() - position : 0;
        const uint32_t k = n < left ? n : static_cast<uint32_t>(left);
        std::memcpy(p, bytes.data() + position, k);
        position += k;
        return k;
    }
    uint32_t Write(const void* p, uint32_t n) override {
        const auto* pBytes = static_cast<const uint8_t*>(p);
        if (position == bytes.size()) {
            // appended as a file grows, without zeroing the new room first
            bytes.insert(bytes.end(), pBytes, pBytes + n);
        } else {
            if (position + n > bytes.size()) {
                bytes.resize(position + n);
            }
            std::memcpy(bytes.data() + position, p, n);
        }
        position += n;
        return n;
    }
    SSystem::SFileInterface* NewOpen(const char16_t* pwszPath, uint32_t nMode) override {
        if (folder == nullptr) {
            return nullptr;
        }
        auto* p = new ModelXmlBenchFile();
        if ((nMode & SSystem::SFILE_OPEN_CREATE) != 0) {
            p->folder = folder;
            p->name = pwszPath;
            return p;
        }
        const auto it = folder->find(pwszPath);
        if (it == folder->end()) {
            delete p;
            return nullptr;
        }
        p->bytes = it->second;
        return p;
    }
    bool IsExistingFile(const char16_t* pwszPath) override {
        return folder != nullptr && folder->count(pwszPath) != 0;
    }
    SSystem::SFileInterface* Duplicate() override { return nullptr; }
    bool IsSeekable() override { return true; }
    uint64_t GetLength() override { return bytes.size(); }
    uint64_t Seek(int64_t nOffset, int32_t nOrigin) override {
        const int64_t base = nOrigin == SSystem::SFILE_SEEK_CURRENT ? int64_t(position)
                             : nOrigin == SSystem::SFILE_SEEK_END   ? int64_t(bytes.size())
                                                                    : 0;
        position = base + nOffset < 0 ? 0 : uint64_t(base + nOffset);
        return position;
    }
    uint64_t GetPosition() override { return position; }
    int SetEndOfFile() override {
        bytes.resize(position);
        return 0;
    }
};

struct ModelXmlBenchData {
    std::unique_ptr<aiScene> scene;
    S3DModelBuffer model;
    std::vector<uint8_t> xml;
    ModelXmlBenchFolder folder;  // the texture files beside the document
    std::string dae;
    bool ready = false;
};

ModelXmlBenchData& ModelXmlBenchGet() {
    static ModelXmlBenchData s_data;
    static const bool s_bBuilt = [] {
        RegisterStandardImageCodecs();
        s_data.scene.reset(QgxBench::BuildAssimpBenchScene(kModelXmlBenchSource, 100000, 4, 256));
        if (!s_data.scene || QgxBench::ConvertAssimpScene(s_data.scene.get(), s_data.model) == 0) {
            return false;
        }
        ModelXmlBenchFile file;
        file.folder = &s_data.folder;
        S3DStdXMLModelSaver saver;
        saver.SetImageMIMEType(u"image/png", u"png");
        if (saver.SaveModel(&file, &s_data.model) != 0) {
            return false;
        }
        s_data.xml = file.bytes;
        Assimp::Exporter exporter;
        const aiExportDataBlob* pBlob = exporter.ExportToBlob(s_data.scene.get(), "collada");
        if (pBlob == nullptr) {
            return false;
        }
        s_data.dae.assign(static_cast<const char*>(pBlob->data), pBlob->size);
        return true;
    }();
    s_data.ready = s_bBuilt;
    return s_data;
}

void BM_ModelXmlFileLoad(benchmark::State& state) {
    ModelXmlBenchData& data = ModelXmlBenchGet();
    if (!data.ready) {
        state.SkipWithError("the benchmark model could not be built");
        return;
    }
    ModelXmlBenchFile file;
    file.bytes = data.xml;
    file.folder = &data.folder;
    uint32_t nVertices = 0;
    uint32_t nTextures = 0;
    uint32_t nBones = 0;
    for (auto _ : state) {
        S3DModelBuffer model;
        file.position = 0;
        S3DStdXMLModelLoader loader;
        benchmark::DoNotOptimize(loader.LoadModel(&model, &file));
        nVertices = model.m_vertices.GetLength();
        nTextures = model.GetTextureLibrary()->GetOwnCount();
        nBones = model.m_bones.GetLength();
    }
    state.counters["bones"] = nBones;
    state.counters["vertices"] = nVertices;
    state.counters["textures"] = nTextures;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.xml.size()));
}
BENCHMARK(BM_ModelXmlFileLoad)->Unit(benchmark::kMillisecond);

void BM_AssimpDaeImport(benchmark::State& state) {
    ModelXmlBenchData& data = ModelXmlBenchGet();
    if (!data.ready) {
        state.SkipWithError("the benchmark model could not be built");
        return;
    }
    for (auto _ : state) {
        Assimp::Importer importer;
        benchmark::DoNotOptimize(
            importer.ReadFileFromMemory(data.dae.data(), data.dae.size(), 0, "dae"));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.dae.size()));
}
BENCHMARK(BM_AssimpDaeImport)->Unit(benchmark::kMillisecond);

void BM_ModelXmlFileSave(benchmark::State& state) {
    ModelXmlBenchData& data = ModelXmlBenchGet();
    if (!data.ready) {
        state.SkipWithError("the benchmark model could not be built");
        return;
    }
    ModelXmlBenchFolder folder;
    ModelXmlBenchFile file;
    file.folder = &folder;
    // room for the document from the start, as a file has it: the memory
    // file does not copy what it holds each time it grows
    file.bytes.reserve(data.xml.size());
    for (auto _ : state) {
        folder.clear();
        file.bytes.clear();
        file.position = 0;
        S3DStdXMLModelSaver saver;
        saver.SetImageMIMEType(u"image/png", u"png");
        benchmark::DoNotOptimize(saver.SaveModel(&file, &data.model));
    }
}
BENCHMARK(BM_ModelXmlFileSave)->Unit(benchmark::kMillisecond);

void BM_AssimpDaeExport(benchmark::State& state) {
    ModelXmlBenchData& data = ModelXmlBenchGet();
    if (!data.ready) {
        state.SkipWithError("the benchmark model could not be built");
        return;
    }
    for (auto _ : state) {
        Assimp::Exporter exporter;
        benchmark::DoNotOptimize(exporter.ExportToBlob(data.scene.get(), "collada"));
    }
}
BENCHMARK(BM_AssimpDaeExport)->Unit(benchmark::kMillisecond);

}  // namespace
