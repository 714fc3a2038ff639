// Random collision buffers and queries: spheres, boxes, meshes (lists and
// strips) and nested colliders under random transformations (singular and
// huge ones included), mesh shapes built straight from index triples that
// may point past their vertices, line and point shapes, meshes large enough
// for the box hierarchy (built by the first query, again after an update), and random resting
// and swept queries. Every query runs with the SSE bit set and cleared; the
// two forms must give the same answer bit for bit. A swept query on the
// buffer also runs through the sweep index and through the plain tree walk,
// which must agree bit for bit too, and against each large mesh through its
// packed and full box hierarchies and its group scan.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/scene/collision/s3d_collision.h"
#include "common/system/s_system_info.h"

namespace {

using MirelGL::S3DCollision;
using MirelGL::S3DCollisionContact;

struct CollisionFuzzInput {
    const uint8_t* p;
    size_t n;
    template <class T>
    T Take() {
        T v{};
        const size_t k = n < sizeof(T) ? n : sizeof(T);
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
    // Mostly small ordinary values, sometimes huge ones, sometimes any bits.
    float Float() {
        const uint32_t w = Take<uint32_t>();
        switch (w & 15) {
            case 0: {
                float f;
                const uint32_t bits = Take<uint32_t>();
                std::memcpy(&f, &bits, 4);
                return f;
            }
            case 1:
                return float(int32_t(w) >> 4) * 1e20f;
            case 2:
                return 0.0f;
            default:
                return float(int32_t(w) >> 12) / 16384.0f;
        }
    }
};

void CollisionFuzzCompare(const S3DCollisionContact& a, const S3DCollisionContact& b, bool ha,
                          bool hb) {
    const auto same = [](const float* x, const float* y, int n) {
        return std::memcmp(x, y, sizeof(float) * size_t(n)) == 0;
    };
    if (ha != hb || !same(a.m_point, b.m_point, 3) || !same(a.m_localPoint, b.m_localPoint, 3) ||
        !same(a.m_normal, b.m_normal, 3) || !same(a.m_triangleNormal, b.m_triangleNormal, 3) ||
        !same(a.m_reflection, b.m_reflection, 3) || !same(&a.m_distance, &b.m_distance, 1) ||
        a.m_primitive != b.m_primitive || a.m_shape != b.m_shape ||
        a.m_triangleBlock != b.m_triangleBlock || a.m_shapeId != b.m_shapeId ||
        a.m_shapeEntry != b.m_shapeEntry) {
        std::abort();
    }
}

// One query in both forms (and, for a swept query on the buffer, through
// the sweep index and the tree walk).
void CollisionFuzzQuery(MirelGL::S3DCollider* c, CollisionFuzzInput& in,
                        S3DCollision* pBuffer = nullptr) {
    const double a[3] = {in.Float(), in.Float(), in.Float()};
    const double b[3] = {in.Float(), in.Float(), in.Float()};
    const float r = in.Float();
    const uint8_t kind = in.Take<uint8_t>() % 3;
    const float preset = (in.Take<uint8_t>() & 1) != 0 ? in.Float() : 1e30f;
    S3DCollisionContact forms[2];
    bool hits[2];
    const uint64_t saved = SSystem::g_cpuFeatures;
    for (int f = 0; f < 2; ++f) {
        SSystem::g_cpuFeatures = f == 0 ? (saved & ~uint64_t(8)) : (saved | 8);
        S3DCollisionContact& k = forms[f];
        k.m_ignoreOwner = 0;  // compared below: the same in both records
        k.m_distance = preset;
        switch (kind) {
            case 0:
                hits[f] = c->IsSphereColliding(a, r, &k);
                break;
            case 1:
                hits[f] = c->FindSphereContact(a, r, &k);
                break;
            default:
                hits[f] = c->FindSweptSphereContact(a, b, r, &k);
                break;
        }
    }
    SSystem::g_cpuFeatures = saved;
    CollisionFuzzCompare(forms[0], forms[1], hits[0], hits[1]);
    if (kind == 2 && pBuffer != nullptr) {
        S3DCollisionContact walks[2];
        bool walkHits[2];
        const uint32_t nSaved = pBuffer->m_sweepIndexShapes;
        for (int f = 0; f < 2; ++f) {
            pBuffer->m_sweepIndexShapes = f == 0 ? 0u : ~0u;
            walks[f].m_ignoreOwner = 0;
            walks[f].m_distance = preset;
            walkHits[f] = pBuffer->FindSweptSphereContact(a, b, r, &walks[f]);
        }
        pBuffer->m_sweepIndexShapes = nSaved;
        CollisionFuzzCompare(walks[0], walks[1], walkHits[0], walkHits[1]);
        // Each large mesh's swept test, the query taken as local: the packed
        // descent, the full one and the group scan agree bit for bit.
        const float S[3] = {float(a[0]), float(a[1]), float(a[2])};
        float u[3] = {float(b[0] - a[0]), float(b[1] - a[1]), float(b[2] - a[2])};
        const float L = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        for (const S3DCollision::Shape* s : pBuffer->GetShapes()) {
            if (s->kind != S3DCollision::shapeMesh || s->tree == nullptr || !(L > 0.0f) ||
                !(L < 1e30f)) {
                continue;
            }
            const float unit[3] = {u[0] / L, u[1] / L, u[2] / L};
            S3DCollisionContact meshes[3];
            bool meshHits[3];
            for (int f = 0; f < 3; ++f) {
                meshes[f].m_ignoreOwner = 0;
                meshes[f].m_distance = preset;
            }
            meshHits[0] = S3DCollision::MeshSweepTree(s, S, unit, L, r, &meshes[0]);
            meshHits[1] = S3DCollision::MeshSweepTreeFull(s, S, unit, L, r, &meshes[1]);
            meshHits[2] = S3DCollision::MeshSweepPlain(s, S, unit, L, r, &meshes[2]);
            CollisionFuzzCompare(meshes[0], meshes[1], meshHits[0], meshHits[1]);
            CollisionFuzzCompare(meshes[0], meshes[2], meshHits[0], meshHits[2]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    CollisionFuzzInput in{pData, nSize};
    S3DCollision nested;
    S3DCollision buffer;
    // the packed nodes for every mesh with a box hierarchy, not only large ones
    nested.m_meshPackedMinTriangles = 0;
    buffer.m_meshPackedMinTriangles = 0;
    std::vector<S3DFloatVector4> vertices;
    std::vector<uint32_t> indices;
    // A stand-alone mesh, line or point shape over arrays of the input.
    S3DCollision::MeshObject object;
    MirelGL::S3DRenderMesh objectMesh;
    for (int step = 0; step < 64 && in.n != 0; ++step) {
        S3DCollision& b = (in.Take<uint8_t>() & 3) == 0 ? nested : buffer;
        switch (in.Take<uint8_t>() % 12) {
            case 0: {
                double m[9], t[3];
                for (double& v : m) {
                    v = in.Float();
                }
                for (double& v : t) {
                    v = in.Float();
                }
                b.SetMatrixTransformation(m, t, nullptr, 0);
                break;
            }
            case 1:
                b.PushTransformation();
                b.m_groups = in.Take<uint64_t>();
                b.m_margin = in.Float();
                break;
            case 2:
                b.PopTransformation();
                break;
            case 3: {
                const float c[3] = {in.Float(), in.Float(), in.Float()};
                b.AddSphere(c, in.Float());
                break;
            }
            case 4: {
                const float c[3] = {in.Float(), in.Float(), in.Float()};
                const float h[3] = {in.Float(), in.Float(), in.Float()};
                b.AddBox(c, h);
                break;
            }
            case 5:
            case 6: {
                const uint32_t nv = 1 + in.Take<uint8_t>() % 24;
                // up to 127 triangles: meshes of 64 or more get the box hierarchy
                const uint32_t nt = in.Take<uint8_t>() % 128;
                vertices.resize(nv);
                for (auto& v : vertices) {
                    v = {in.Float(), in.Float(), in.Float(), 1.0f};
                }
                indices.resize(size_t(nt) * 3);
                for (auto& i : indices) {
                    i = in.Take<uint8_t>() % nv;
                }
                if (step % 2 == 0) {
                    b.AddIndexedTriangleList(nullptr, 0, nt, nv, vertices.data(), nullptr, nullptr,
                                             nullptr, indices.data());
                } else if (nv >= 3) {
                    // A strip of n triangles reads n + 2 vertices.
                    b.AddTriangleStrip(nullptr, 0, nv - 2, vertices.data(), nullptr, nullptr,
                                       nullptr);
                }
                break;
            }
            case 7: {
                float m[16];
                for (float& v : m) {
                    v = in.Float();
                }
                buffer.AddVertexBuffer(nullptr, 0, &nested, uint32_t(-1), -1, 1, m, nullptr);
                break;
            }
            case 8:
                if (!indices.empty()) {
                    // An update of mesh 0 with new vertices (the same count).
                    for (auto& v : vertices) {
                        v.x += in.Float();
                    }
                    b.UpdateIndexedTriangleList(0, 0, static_cast<uint32_t>(indices.size() / 3),
                                                static_cast<uint32_t>(vertices.size()),
                                                vertices.data(), nullptr, nullptr, nullptr,
                                                indices.data());
                }
                break;
            case 9: {
                // Mesh, line or point shape straight from the input, indices up
                // to twice past the vertices.
                const uint32_t nv = 1 + in.Take<uint8_t>() % 24;
                // up to 127 triangles: meshes of 64 or more get the box hierarchy
                const uint32_t nt = in.Take<uint8_t>() % 128;
                vertices.resize(nv);
                for (auto& v : vertices) {
                    v = {in.Float(), in.Float(), in.Float(), 1.0f};
                }
                indices.resize(size_t(nt) * 3);
                for (auto& i : indices) {
                    i = in.Take<uint8_t>() % (2 * nv);
                }
                S3DCollision::Shape& s = object.m_shape;
                const uint32_t kinds[4] = {S3DCollision::shapeMesh, S3DCollision::shapeLineList,
                                           S3DCollision::shapeLineStrip, S3DCollision::shapePoints};
                s.kind = kinds[in.Take<uint8_t>() % 4];
                s.margin = in.Float();
                s.count = nt;
                s.groupLevel = S3DCollision::CalcTriangleGroupLevel(nt);
                objectMesh.nVertices = nv;
                objectMesh.pPositions = vertices.data();
                objectMesh.pIndices = indices.data();
                objectMesh.nIndices = static_cast<uint32_t>(indices.size());
                s.mesh = &objectMesh;
                const size_t nTri = size_t(S3DCollision::TriangleBlockCount(nt)) *
                                    sizeof(S3DCollision::TriangleBlock);
                const size_t nGroup =
                    size_t(S3DCollision::GroupSphereBlockCount(nt, s.groupLevel)) *
                    sizeof(S3DCollision::GroupSphereBlock);
                auto* p = static_cast<uint8_t*>(object.AllocateBlock(nTri + nGroup + 16));
                s.triangles = reinterpret_cast<S3DCollision::TriangleBlock*>(p);
                s.groupSpheres = reinterpret_cast<S3DCollision::GroupSphereBlock*>(p + nTri);
                if (p != nullptr) {
                    S3DCollision::BuildTriangleBlocks(vertices.data(), nv, indices.data(), nt,
                                                      s.groupLevel, s.triangles, s.groupSpheres);
                }
                CollisionFuzzQuery(&object, in);
                // Line and point shapes read the arrays above: no longer valid
                // after the next resize.
                s.count = 0;
                break;
            }
            case 10:
                b.ClearBuffer();
                break;
            default:
                CollisionFuzzQuery(buffer.GetCollider(), in, &buffer);
                break;
        }
    }
    CollisionFuzzQuery(buffer.GetCollider(), in, &buffer);
    return 0;
}
