// Benchmark data only: models imported with assimp and handed to this
// project's model buffer, so that its savers can write them. Not an
// installed tool; the format's own test data is written by the savers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct aiScene;

namespace MirelGL {
class S3DModelBuffer;
}

namespace QgxBench {

// A scene of at least nMinVertices vertices: the meshes of the file
// (triangulated, with normals) repeated, each copy shifted, and nTextures
// embedded PNG textures of the size, used by the materials in turn. The
// caller deletes the scene (null when the file does not import).
aiScene* BuildAssimpBenchScene(const char* pszPath, uint32_t nMinVertices, uint32_t nTextures,
                               uint32_t nTextureSize);

// The scene's meshes, materials and embedded PNG textures in the model
// buffer (decoded through the image registry, which must hold a PNG
// decoder). Returns the number of meshes added.
uint32_t ConvertAssimpScene(const aiScene* pScene, MirelGL::S3DModelBuffer& model);

}  // namespace QgxBench
