// Helpers of the collision tests: meshes made by hand, a scope that sets or
// clears the SSE bit, and a mesh shape built without a buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/scene/collision/s3d_collision.h"
#include "common/system/s_system_info.h"

namespace CollisionTest {

using MirelGL::S3DCollision;
using MirelGL::S3DCollisionContact;

// Triangle data flows from a vertex and index list either into a collision buffer or, through
// ShapeHolder, into blocks built directly for one shape. Separately, SseScope changes one bit of
// the global CPU feature word and puts the whole saved word back at its end. Nested scopes must
// therefore end in reverse order, and any other change to the word made meanwhile is lost.
class SseScope {
public:
    explicit SseScope(bool bSse) : m_nSaved(SSystem::g_cpuFeatures) {
        SSystem::g_cpuFeatures = bSse ? (m_nSaved | 0x8) : (m_nSaved & ~uint64_t(0x8));
    }
    ~SseScope() { SSystem::g_cpuFeatures = m_nSaved; }
    SseScope(const SseScope&) = delete;
    SseScope& operator=(const SseScope&) = delete;

private:
    uint64_t m_nSaved;
};

struct Mesh {
    std::vector<S3DFloatVector4> vertices;
    std::vector<uint32_t> indices;

    uint32_t Add(float x, float y, float z) {
        vertices.push_back({x, y, z, 1.0f});
        return static_cast<uint32_t>(vertices.size() - 1);
    }
    void Triangle(uint32_t a, uint32_t b, uint32_t c) { indices.insert(indices.end(), {a, b, c}); }
    // The three Add calls may run in any order, so vertex positions in the array can vary, but
    // each index still names its own corner and the winding stays a, b, c.
    void Triangle(const float* a, const float* b, const float* c) {
        Triangle(Add(a[0], a[1], a[2]), Add(b[0], b[1], b[2]), Add(c[0], c[1], c[2]));
    }
    uint32_t Count() const { return static_cast<uint32_t>(indices.size() / 3); }
    int AddTo(S3DCollision& buffer) const {
        return buffer.AddIndexedTriangleList(
            nullptr, 0, Count(), static_cast<uint32_t>(vertices.size()), vertices.data(), nullptr,
            nullptr, nullptr, indices.data());
    }
};

// The cube [-1, 1]^3 as 12 triangles with outward normals.
inline Mesh CubeMesh() {
    Mesh m;
    // Bits 0, 1 and 2 of i choose the sign of x, y and z: corner 5 is (1, -1, 1).
    for (int i = 0; i < 8; ++i) {
        m.Add((i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 1.0f : -1.0f);
    }
    const uint32_t faces[6][4] = {{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1},
                                  {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}};
    for (const auto& f : faces) {
        // Each face lists its corners winding inward, so the last two are swapped: 0, 6, 2 gives a
        // normal along -x.
        m.Triangle(f[0], f[2], f[1]);
        m.Triangle(f[0], f[3], f[2]);
    }
    return m;
}

// A mesh shape over the mesh's arrays, as the buffer makes one, identity
// transform; the blocks live in the holder.
struct ShapeHolder {
    S3DCollision::MeshObject object;
    MirelGL::S3DRenderMesh mesh;

    explicit ShapeHolder(const Mesh& m) {
        S3DCollision::Shape& s = object.m_shape;
        s.kind = S3DCollision::shapeMesh;
        const uint32_t n = m.Count();
        s.count = n;
        // Set before the sizes below, which depend on it.
        s.groupLevel = S3DCollision::CalcTriangleGroupLevel(n);
        const size_t nTri =
            size_t(S3DCollision::TriangleBlockCount(n)) * sizeof(S3DCollision::TriangleBlock);
        const size_t nGroup = size_t(S3DCollision::GroupSphereBlockCount(n, s.groupLevel)) *
                              sizeof(S3DCollision::GroupSphereBlock);
        // One allocation holds both arrays, group spheres starting nTri bytes in.
        auto* p = static_cast<uint8_t*>(object.AllocateBlock(nTri + nGroup + 16));
        s.triangles = reinterpret_cast<S3DCollision::TriangleBlock*>(p);
        s.groupSpheres = reinterpret_cast<S3DCollision::GroupSphereBlock*>(p + nTri);
        S3DCollision::BuildTriangleBlocks(
            m.vertices.data(), static_cast<uint32_t>(m.vertices.size()), m.indices.data(), n,
            s.groupLevel, s.triangles, s.groupSpheres);
        mesh.nVertices = static_cast<uint32_t>(m.vertices.size());
        // Points into this holder, which must stay in place while the shape is used.
        s.mesh = &mesh;
        s.radius = 1e6f;
    }
    const S3DCollision::Shape* Shape() const { return &object.m_shape; }
};

}  // namespace CollisionTest
