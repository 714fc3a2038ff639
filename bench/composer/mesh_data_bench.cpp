// The mesh buffer item's "mesh_data" list, 1,000 meshes of 1,000 vertices
// (positions, normals, texture coordinates, 3,000 indices), written to its
// binary form and read back, beside assimp exporting the same meshes to
// its binary form (.assbin) in memory and importing them again.
#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common/composer/kinds/s3d_mesh_buffer_serializer.h"

namespace {

using namespace MirelGL;
using MB = S3DMeshBufferItemSerializer;

// The three sizes feed both the MeshData list and the assimp scene. The index count must be a
// multiple of 3, since the scene divides it into triangles.
constexpr uint32_t kMeshDataMeshes = 1000;
constexpr uint32_t kMeshDataVertices = 1000;
constexpr uint32_t kMeshDataIndices = 3000;

// A repeatable value from 0 to 0.999 that gives both sides the same coordinates. Mesh 2, vertex 3,
// component 1 gives 62 + 21 + 1 = 84, hence 0.084.
float MeshDataBenchValue(uint32_t m, uint32_t v, uint32_t k) {
    return float((m * 31 + v * 7 + k) % 1000) * 0.001f;
}

// Fills every entry completely before passing it to the list. The arrays are sized first, because
// the loops below write by index.
void MeshDataBenchFill(MB::MeshData& data) {
    for (uint32_t m = 0; m < kMeshDataMeshes; ++m) {
        auto* e = new MB::MeshEntry();
        e->m_strName.AssignText(u"mesh");
        e->m_nPrimitiveType = 4;
        e->m_nStoredVertices = e->m_nVertices = kMeshDataVertices;
        e->m_nIndices = kMeshDataIndices;
        e->m_positions.SetCount(kMeshDataVertices);
        e->m_normals.SetCount(kMeshDataVertices);
        // Texture coordinates are a flat array of two numbers per vertex, so vertex v uses
        // elements 2v and 2v + 1.
        e->m_texCoords.SetCount(kMeshDataVertices * 2);
        e->m_indices.SetCount(kMeshDataIndices);
        for (uint32_t v = 0; v < kMeshDataVertices; ++v) {
            e->m_positions[v] = {MeshDataBenchValue(m, v, 0), MeshDataBenchValue(m, v, 1),
                                 MeshDataBenchValue(m, v, 2), 1.0f};
            e->m_normals[v] = {0.0f, -1.0f, 0.0f, 0.0f};
            e->m_texCoords[v * 2] = MeshDataBenchValue(m, v, 3);
            e->m_texCoords[v * 2 + 1] = MeshDataBenchValue(m, v, 4);
        }
        for (uint32_t i = 0; i < kMeshDataIndices; ++i) {
            // As 7 and 1000 share no factor, each run of 1,000 indices visits every vertex once,
            // in steps of 7: 0, 7, 14 and so on, with i = 143 wrapping round to 1.
            e->m_indices[i] = (i * 7) % kMeshDataVertices;
        }
        data.AddEntry(e);
    }
}

// Each iteration measures the size, writes the list and reads it back into a new, empty one. The
// list is filled once, before timing starts.
void BM_MeshDataWriteRead(benchmark::State& state) {
    MB::MeshData data;
    MeshDataBenchFill(data);
    std::vector<uint8_t> bytes;
    for (auto _ : state) {
        // the records as a freshly read list has them: header caches stale
        for (uint32_t i = 0; i < data.GetCount(); ++i) {
            data.GetEntry(i)->m_bCacheStale = true;
        }
        // WriteBinary gets only a bare pointer, so the buffer must already have the computed size.
        // The vector lives outside the loop and keeps its memory between iterations.
        bytes.resize(data.ComputeBinarySize());
        data.WriteBinary(bytes.data());
        MB::MeshData back;
        back.ReadBinary(bytes.data(), uint32_t(bytes.size()));
        benchmark::DoNotOptimize(back.GetCount());
    }
}
BENCHMARK(BM_MeshDataWriteRead)->Unit(benchmark::kMillisecond);

// Builds the same meshes as MeshDataBenchFill in assimp's structures. The aiScene destructor
// releases the whole tree, so each part must come from new or new[] as assimp expects, and the
// caller deletes only the scene.
aiScene* MeshDataBenchScene() {
    auto* scene = new aiScene();
    scene->mRootNode = new aiNode();
    // The meshes keep their default material index of 0, so one material has to exist for them to
    // refer to.
    scene->mNumMaterials = 1;
    scene->mMaterials = new aiMaterial* [1] { new aiMaterial() };
    scene->mNumMeshes = kMeshDataMeshes;
    scene->mMeshes = new aiMesh*[kMeshDataMeshes];
    scene->mRootNode->mNumMeshes = kMeshDataMeshes;
    scene->mRootNode->mMeshes = new unsigned int[kMeshDataMeshes];
    for (uint32_t m = 0; m < kMeshDataMeshes; ++m) {
        auto* mesh = new aiMesh();
        mesh->mName = "mesh";
        mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
        mesh->mNumVertices = kMeshDataVertices;
        mesh->mVertices = new aiVector3D[kMeshDataVertices];
        mesh->mNormals = new aiVector3D[kMeshDataVertices];
        mesh->mTextureCoords[0] = new aiVector3D[kMeshDataVertices];
        // assimp stores texture coordinates as 3D vectors; the 2 marks the third component as
        // unused.
        mesh->mNumUVComponents[0] = 2;
        for (uint32_t v = 0; v < kMeshDataVertices; ++v) {
            mesh->mVertices[v] =
                aiVector3D(MeshDataBenchValue(m, v, 0), MeshDataBenchValue(m, v, 1),
                           MeshDataBenchValue(m, v, 2));
            mesh->mNormals[v] = aiVector3D(0.0f, -1.0f, 0.0f);
            mesh->mTextureCoords[0][v] =
                aiVector3D(MeshDataBenchValue(m, v, 3), MeshDataBenchValue(m, v, 4), 0.0f);
        }
        mesh->mNumFaces = kMeshDataIndices / 3;
        mesh->mFaces = new aiFace[mesh->mNumFaces];
        for (uint32_t f = 0; f < mesh->mNumFaces; ++f) {
            mesh->mFaces[f].mNumIndices = 3;
            mesh->mFaces[f].mIndices = new unsigned int[3];
            for (uint32_t k = 0; k < 3; ++k) {
                // With f * 3 + k as the running index, this repeats the sequence of m_indices:
                // face 1, corner 2 is index 5 and refers to vertex 35.
                mesh->mFaces[f].mIndices[k] = ((f * 3 + k) * 7) % kMeshDataVertices;
            }
        }
        scene->mMeshes[m] = mesh;
        // A node refers to its meshes by their position in the scene's mMeshes, not by pointer.
        scene->mRootNode->mMeshes[m] = m;
    }
    return scene;
}

// The scene is built once and exported afresh in each iteration. On failure, the loop is left by
// break so that the scene is still deleted.
void BM_MeshDataAssimpAssbin(benchmark::State& state) {
    aiScene* scene = MeshDataBenchScene();
    Assimp::Exporter exporter;
    for (auto _ : state) {
        // The blob belongs to the exporter and is released by FreeBlob, after the import has read
        // it.
        const aiExportDataBlob* blob = exporter.ExportToBlob(scene, "assbin");
        if (blob == nullptr) {
            state.SkipWithError("assbin export failed");
            break;
        }
        // The importer owns the scene it returns, so a new one per iteration frees the imported
        // meshes at the end of the loop body, and that cost is timed too.
        Assimp::Importer importer;
        // Memory has no file extension, so the "assbin" hint tells assimp which format to expect.
        // Flags of 0 request no post-processing.
        const aiScene* back = importer.ReadFileFromMemory(blob->data, blob->size, 0, "assbin");
        if (back == nullptr) {
            state.SkipWithError("assbin import failed");
            break;
        }
        benchmark::DoNotOptimize(back->mNumMeshes);
        exporter.FreeBlob();
    }
    delete scene;
}
BENCHMARK(BM_MeshDataAssimpAssbin)->Unit(benchmark::kMillisecond);

}  // namespace
