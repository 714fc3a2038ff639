// Benchmark data only: models imported with assimp and handed to this
// project's model buffer, so that its savers can write them. Not an
// installed tool; the format's own test data is written by the savers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "common/system/s_file_interface.h"

struct aiScene;

namespace MirelGL {
class S3DModelBuffer;
class S3DModelPose;
}  // namespace MirelGL

namespace QgxBench {

// A scene of at least nMinVertices vertices: the meshes of the file
// (triangulated, with normals) repeated, each copy shifted and skinned by
// the file's bones (its node tree), and nTextures
// embedded PNG textures of the size, used by the materials in turn. The
// caller deletes the scene (null when the file does not import).
aiScene* BuildAssimpBenchScene(const char* pszPath, uint32_t nMinVertices, uint32_t nTextures,
                               uint32_t nTextureSize);

// The scene's meshes, materials, embedded PNG textures and skeleton (one
// bone a node below the root, with the meshes' skin weights) in the model
// buffer (decoded through the image registry, which must hold a PNG
// decoder). Returns the number of meshes added.
uint32_t ConvertAssimpScene(const aiScene* pScene, MirelGL::S3DModelBuffer& model);

// A scene of a chain of nJoints nodes ("joint000", ...) and one animation
// of nFrames keys a node for its rotation, position and scaling, sampled at
// 30 frames a second from smooth curves. The caller deletes the scene.
aiScene* BuildAssimpPoseScene(uint32_t nJoints, uint32_t nFrames);

// The scene's first animation as a pose: one joint a channel with its
// rotation, offset and zoom keys as tracks, the duration in milliseconds
// and 30 frames a second. Returns the number of joints made.
uint32_t ConvertAssimpAnimation(const aiScene* pScene, MirelGL::S3DModelPose& pose);

// A file in memory that grows with what is written.
class GrowingMemoryFile : public SSystem::SFileInterface {
public:
    std::vector<uint8_t> bytes;
    uint64_t position = 0;
    uint32_t Read(void* p, uint32_t n) override {
        const uint64_t left = position < bytes.size() ? bytes.size() - position : 0;
        const uint32_t k = n < left ? n : static_cast<uint32_t>(left);
        std::memcpy(p, bytes.data() + position, k);
        position += k;
        return k;
    }
    uint32_t Write(const void* p, uint32_t n) override {
        if (position + n > bytes.size()) {
            bytes.resize(position + n);
        }
        std::memcpy(bytes.data() + position, p, n);
        position += n;
        return n;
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

}  // namespace QgxBench
