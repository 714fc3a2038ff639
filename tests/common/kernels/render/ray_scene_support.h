// Small ray-trace scenes for the tests: meshes of triangles built into mesh
// records, prepared by an SSE engine and packed into its scene.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/kernels/render/vsl_ray_trace.h"
#include "common/kernels/render/vsl_render_engine.h"
#include "common/kernels/render/vsl_render_light.h"
#include "render_test_support.h"

namespace RenderTest {

inline constexpr uint32_t kSSEWord = VSL_PROCESSOR_MMX | VSL_PROCESSOR_SSE | VSL_PROCESSOR_SSE2;

// A mesh: vertices, optional normals and colour pairs, polygons.
struct MeshData {
    std::vector<VSLPoint4> positions;
    std::vector<VSLPoint4> normals;        // empty: none
    std::vector<VSLVertexColor> colors;    // empty: the material's
    std::vector<std::array<float, 2>> uv;  // empty: none (replaces the colours)
    std::vector<std::vector<uint32_t>> polygons;

    uint32_t AddVertex(float x, float y, float z) {
        positions.push_back({x, y, z, 0.0f});
        return uint32_t(positions.size() - 1);
    }
    void AddTriangle(uint32_t a, uint32_t b, uint32_t c) { polygons.push_back({a, b, c}); }
    // A quad as two triangles (a, b, c), (a, c, d).
    void AddQuad(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        AddTriangle(a, b, c);
        AddTriangle(a, c, d);
    }
    // A rectangle in a plane of constant z, as two triangles facing -z.
    void AddRectZ(float x0, float y0, float x1, float y1, float z) {
        const uint32_t a = AddVertex(x0, y0, z), b = AddVertex(x1, y0, z), c = AddVertex(x1, y1, z),
                       d = AddVertex(x0, y1, z);
        AddQuad(a, b, c, d);
    }
};

// The mesh record bytes of a MeshData (kept 16-byte aligned).
class MeshRecord {
public:
    MeshRecord(const MeshData& m, const VSLSurfaceRecord* pMaterial) {
        const uint32_t n = uint32_t(m.positions.size());
        size_t nListWords = 2;
        for (const auto& p : m.polygons)
            nListWords += 1 + p.size();
        const size_t nBytes = sizeof(VSLMeshRecord) + 8 * size_t(n) + 4 * nListWords;
        m_data.resize((nBytes + 15) / 16);
        auto* r = reinterpret_cast<VSLMeshRecord*>(m_data.data());
        r->nKind = VSL_PRIMITIVE_MESH;
        r->pMaterial = pMaterial;
        r->nVertexCount = n;
        r->pPositions = m.positions.data();
        if (!m.normals.empty()) {
            r->nKind |= VSL_PRIMITIVE_NORMALS;
            r->pNormals = m.normals.data();
        }
        auto* entries = reinterpret_cast<uint8_t*>(r + 1);
        if (!m.uv.empty()) {
            r->nKind |= VSL_PRIMITIVE_TEXTURED;
            std::memcpy(entries, m.uv.data(), 8 * size_t(n));
        } else if (!m.colors.empty()) {
            r->nKind |= VSL_PRIMITIVE_COLORED;
            std::memcpy(entries, m.colors.data(), 8 * size_t(n));
        }
        auto* list = reinterpret_cast<uint32_t*>(entries + 8 * size_t(n));
        list[0] = uint32_t(4 * nListWords);
        list[1] = uint32_t(m.polygons.size());
        size_t at = 2;
        for (const auto& p : m.polygons) {
            list[at++] = uint32_t(p.size());
            for (uint32_t i : p)
                list[at++] = i;
        }
    }
    const void* get() const { return m_data.data(); }

private:
    struct alignas(16) Block {
        uint8_t b[16];
    };
    std::vector<Block> m_data;
};

// A lit material of diffuse 1.0, white colour pair (1: 0, 2: white).
inline VSLSurfaceRecord LitMaterial(uint32_t nFlags = 0x4) {
    VSLSurfaceRecord m{};
    m.nFlags = nFlags;
    m.rgbColor1 = 0x00000000;
    m.rgbColor2 = 0x00FFFFFF;
    m.nDiffuse = 256;
    return m;
}

inline VSLLightEntry DirectionalLight(float x, float y, float z, uint8_t level = 255) {
    VSLLightEntry e{};
    e.nKind = VSL_LIGHT_DIRECTIONAL;
    e.color[0] = e.color[1] = e.color[2] = level;
    e.fIntensity = 1.0f;
    e.vector[0] = x, e.vector[1] = y, e.vector[2] = z;
    return e;
}

// An SSE engine with a target, trace parameters and a scene of meshes.
class RayScene {
public:
    RayScene(int32_t nWidth, int32_t nHeight, uint32_t nTraceFlags = 0x31, int32_t nDepth = 2,
             float fShadow = 1000.0f, float fRayLength = 1000.0f)
        : m_word(kSSEWord), m_target(nWidth, nHeight) {
        e = m_engine.get();
        EXPECT_EQ(e->ops.pfnAttachTarget(e, m_target.get(), nullptr, nullptr, nullptr), 0);
        e->ops.pfnSetRenderFlags(e, 0x6);  // bilinear allowed; materials choose rays
        const VSLRayTraceParameters p{nTraceFlags, fShadow, fRayLength, nDepth, 0};
        EXPECT_EQ(e->ops.pfnSetRayTraceParameters(e, &p), 0);
    }

    void SetLights(const std::vector<VSLLightEntry>& lights) {
        m_lights = lights;
        e->ops.pfnSetLights(e, 0, uint32_t(m_lights.size()), m_lights.data());
    }

    // Adds a mesh (prepared now); returns the prepared primitive or null.
    VSLPreparedPrimitive* Add(const MeshData& m, const VSLSurfaceRecord* pMaterial,
                              uint32_t* pOutFlags = nullptr) {
        m_meshes.push_back(std::make_unique<MeshData>(m));
        m_records.push_back(std::make_unique<MeshRecord>(*m_meshes.back(), pMaterial));
        uint32_t nOut = 0;
        VSLPreparedPrimitive* p =
            e->ops.pfnPrepareRayTracePrimitive(e, m_heap.get(), m_records.back()->get(), &nOut);
        if (pOutFlags)
            *pOutFlags = nOut;
        if (p) {
            if (!(nOut & 0x2))
                m_listA.push_back(p);
            if (!(nOut & 0x4))
                ((p->pMaterial->nFlags & 0x8000000) ? m_listC : m_listB).push_back(p);
        }
        return p;
    }

    void Build() {
        EXPECT_EQ(
            e->ops.pfnBuildRayTraceScene(e, m_heap.get(), uint32_t(m_listA.size()), m_listA.data(),
                                         uint32_t(m_listB.size()), m_listB.data(),
                                         uint32_t(m_listC.size()), m_listC.data()),
            0);
        // The candidate lists of the shading function: the whole scene.
        VSLRayTraceState& rt = e->rayTrace;
        rt.ppShadowCandidates =
            reinterpret_cast<const VSLSpherePacket* const*>(rt.ppPacketTable[0]);
        rt.nShadowCandidates = rt.nPacketTableCount[0];
        rt.ppTraceCandidates = reinterpret_cast<const VSLSpherePacket* const*>(rt.ppPacketTable[1]);
        rt.nTraceCandidates = rt.nPacketTableCount[1];
    }

    // Traces the whole target on this engine alone.
    int Trace() {
        EXPECT_EQ(e->ops.pfnSetTraceRegion(e, nullptr), 0);
        return e->ops.pfnTraceRegion(e, nullptr);
    }

    uint32_t Pixel(int32_t x, int32_t y) const {
        uint32_t v;
        const VSLImageInfo* t = m_target.get();
        std::memcpy(&v, t->m_pPixels + intptr_t(y) * t->m_nStride + 4 * intptr_t(x), 4);
        return v;
    }
    VSLImageInfo* Target() const { return m_target.get(); }
    HVSLSTACKHEAP Heap() const { return m_heap.get(); }

    VSLRenderEngine* e = nullptr;

private:
    ProcessorWord m_word;
    Engine m_engine;
    Image m_target;
    StackHeap m_heap;
    std::vector<VSLLightEntry> m_lights;
    std::vector<std::unique_ptr<MeshData>> m_meshes;
    std::vector<std::unique_ptr<MeshRecord>> m_records;
    std::vector<VSLPreparedPrimitive*> m_listA, m_listB, m_listC;
};

// A hit record with room for N hits and no marks.
template <uint32_t N>
VSLHitRecordOf<N> EmptyHits(float tMax = 1e30f) {
    VSLHitRecordOf<N> h{};
    h.header.tMax = tMax;
    h.header.nMarkedTriangle = 0xFFFFFFFFu;
    h.header.nMax = N;
    return h;
}

}  // namespace RenderTest
